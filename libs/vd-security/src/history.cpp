/*
 * Keeps the security history as one JSON entry per line, appended at the end and read back newest
 * first. Appends run one at a time under the folder's history_lock, and each one counts the lines
 * afterwards and, past the maximum, replaces the file with a copy of its newest lines. Reading
 * takes no lock: a trim renames a new file into place, so a reader keeps the old one it has open.
 * Failed appends and trims are logged and not reported to the caller.
 */
#include "vd/security/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "files.hpp"
#include "vd/base/log.hpp"
#include "vd/ipc/describe.hpp"
#include "vd/base/os_error.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::security {

namespace {

constexpr const char* history_name = "history.jsonl";
constexpr const char* history_tmp_name = "history.jsonl.tmp";
// Reading looks at most at the file's last 64 MiB: 200 entries fit many times over.
constexpr std::size_t history_tail_limit = 64u << 20;
constexpr std::size_t chunk_size = 256u << 10;

std::uint64_t unix_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void lost(const char* what, int err) {
    vd::log::warn("vd_security", "historial de seguridad: no se pudo {}: {}", what, vd::os_error_text(err));
}

bool pread_all(int fd, char* buf, std::size_t len, off_t at) {
    while (len > 0) {
        const ssize_t n = ::pread(fd, buf, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Reaching the end early sets no errno, so EIO is put there for callers that log it.
            if (n == 0) errno = EIO;
            return false;
        }
        buf += n, len -= static_cast<std::size_t>(n), at += n;
    }
    return true;
}

// Counts the lines of the open file and finds where its newest `keep` lines
// start, streaming it through one buffer.
struct LineCount {
    std::size_t lines = 0;
    off_t keep_from = 0;
};
bool count_lines(int fd, off_t size, std::size_t keep, LineCount& out) {
    std::vector<off_t> starts(keep);  // ring of the latest line starts
    std::size_t seen = 0;
    std::vector<char> buf(chunk_size);
    // The ring overwrites its oldest start once full, so memory depends on `keep` and not on the
    // file. `keep` must not be 0, as it is the divisor.
    auto note_start = [&](off_t at) { starts[seen++ % keep] = at; };
    if (size > 0) note_start(0);
    for (off_t at = 0; at < size;) {
        const std::size_t len = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(buf.size())));
        if (!pread_all(fd, buf.data(), len, at)) return false;
        // A line feed as the last byte starts no line: "a\nb\n" and "a\nb" both count 2, with
        // starts 0 and 2.
        for (std::size_t i = 0; i < len; ++i)
            if (buf[i] == '\n' && at + static_cast<off_t>(i) + 1 < size) note_start(at + static_cast<off_t>(i) + 1);
        at += static_cast<off_t>(len);
    }
    out.lines = seen;
    // Once the ring has wrapped, the next slot to overwrite holds the oldest start kept. With keep
    // 3 and starts 0, 10, 20, 30, 40 the ring is 30, 40, 20; 5 % 3 = 2 picks 20.
    out.keep_from = seen > keep ? starts[seen % keep] : 0;
    return true;
}

// Writes the file's bytes from `from` on to the .tmp file and renames it into place.
void trim_to(int dir, int fd, off_t from, off_t size) {
    // Clears a leftover from an interrupted trim, which would make the O_EXCL open fail. The
    // caller holds history_lock: the name is fixed, and an entry appended during the copy would be
    // lost at the rename.
    if (::unlinkat(dir, history_tmp_name, 0) != 0 && errno != ENOENT) return lost("recortar", errno);
    vd::unique_fd tmp(::openat(dir, history_tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tmp) return lost("recortar", errno);
    std::vector<char> buf(chunk_size);
    for (off_t at = from; at < size;) {
        const std::size_t len = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(buf.size())));
        if (!pread_all(fd, buf.data(), len, at) || !files::write_all(tmp.get(), {buf.data(), len})) {
            // Saved first, because closing and unlinking may change errno.
            const int err = errno;
            tmp.reset();
            ::unlinkat(dir, history_tmp_name, 0);
            return lost("recortar", err);
        }
        at += static_cast<off_t>(len);
    }
    // The data must reach the disk before the rename, or a crash could leave the history name on
    // an incomplete file.
    if (::fsync(tmp.get()) != 0) {
        const int err = errno;
        tmp.reset();
        ::unlinkat(dir, history_tmp_name, 0);
        return lost("recortar", err);
    }
    tmp.reset();
    if (::renameat(dir, history_tmp_name, dir, history_name) != 0) {
        const int err = errno;
        ::unlinkat(dir, history_tmp_name, 0);
        return lost("recortar", err);
    }
    ::fsync(dir);
}

}  // namespace

std::string history_line(const vd::ipc::HistoryEntry& entry) {
    std::string out;
    out.reserve(64 + entry.path.size() + entry.threat.size());
    vd::json::write(out, entry);
    return out;
}

std::optional<vd::ipc::HistoryEntry> parse_history_line(std::string_view line) {
    if (!vd::platform::is_valid_utf8(line)) return std::nullopt;
    auto entry = vd::json::read<vd::ipc::HistoryEntry>(line);
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

void append_security_history(SecurityFolder& folder, std::string_view action, std::string_view path,
                             std::string_view threat, std::string_view engine, std::string_view source) {
    append_history_entry(folder, vd::ipc::HistoryEntry{unix_now(), std::string(action), std::string(path),
                                                       std::string(threat), std::string(engine), std::string(source)});
}

void append_history_entry(SecurityFolder& folder, const vd::ipc::HistoryEntry& entry) {
    std::string text = history_line(entry);
    text.push_back('\n');
    // Taken before the open: a descriptor opened before another thread's trim would append to the
    // file that the trim replaced.
    std::lock_guard lock(folder.history_lock);
    const int dir = folder.fd.get();
    vd::unique_fd fd(::openat(dir, history_name, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return lost("añadir una entrada", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return lost("añadir una entrada", errno);
    if (!S_ISREG(st.st_mode)) return lost("añadir una entrada", EINVAL);
    // An interrupted write can leave a last line without its end; the new entry would join it and
    // neither would parse.
    if (st.st_size > 0) {
        char last = '\n';
        if (!pread_all(fd.get(), &last, 1, st.st_size - 1)) return lost("añadir una entrada", errno);
        // A last line without its line feed is closed first, in the same write.
        if (last != '\n') text.insert(text.begin(), '\n');
    }
    if (!files::write_all(fd.get(), text)) return lost("añadir una entrada", errno);

    // The size is taken again to include the entry just written. From here a failure costs only
    // the trim.
    if (::fstat(fd.get(), &st) != 0) return lost("recortar", errno);
    LineCount count;
    if (!count_lines(fd.get(), st.st_size, history_kept_lines, count)) return lost("recortar", errno);
    // Cutting to history_kept_lines rather than to the maximum lets later appends go without a
    // rewrite for as long as the gap between the two lasts.
    if (count.lines > history_max_lines) trim_to(dir, fd.get(), count.keep_from, st.st_size);
}

std::vector<vd::ipc::HistoryEntry> read_security_history(SecurityFolder& folder) {
    std::vector<vd::ipc::HistoryEntry> out;
    vd::unique_fd fd(::openat(folder.fd.get(), history_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return out;
    struct stat st {};
    // An empty result can mean no history or a failed read; the caller is not told which.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return out;
    const off_t from = st.st_size > static_cast<off_t>(history_tail_limit)
                           ? st.st_size - static_cast<off_t>(history_tail_limit)
                           : 0;
    std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
    if (!pread_all(fd.get(), text.data(), text.size(), from)) return out;
    std::string_view rest(text);
    // Cut into the middle of a file: its first, partial line is not an entry.
    if (from > 0) {
        const auto nl = rest.find('\n');
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    // From the end: lines end at each line feed; text after the last one is a line.
    std::size_t end = rest.size();
    if (end > 0 && rest[end - 1] == '\n') --end;
    for (;;) {
        // The limit counts parsed entries, so damaged lines are skipped without using it up.
        if (out.size() >= history_read_limit) break;
        // With `end` at 0, end - 1 would wrap and rfind would search the whole text again. For
        // "a\nb", the first pass finds the feed at 1 and takes "b"; the second finds none, takes
        // "a" and stops.
        const auto nl = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = rest.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto entry = parse_history_line(line)) out.push_back(std::move(*entry));
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    return out;
}

}  // namespace vd::security
