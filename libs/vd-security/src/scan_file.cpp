/*
 * Decides whether a file is worth scanning, reads it into memory, judges it by YARA rules and then
 * by known hashes, and collects the findings of all engines in a ScanStatus. FileScanner's entry
 * points filter by name and size, open the file without following a final link and meet in
 * scan_open, whose buffer is reused from file to file. Findings are merged by path under the
 * status lock. Hits from external engines go through add_external_findings, which can check them
 * against the files recorded in WalkedFiles.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "locate.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/walk.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/security/scan.hpp"

namespace vd::security {

namespace {

// Between two looks at the cancel flag a read takes at most this many bytes.
constexpr std::size_t read_chunk = 1u << 20;
// A buffer grown past this for one large file is given back afterwards.
constexpr std::size_t kept_buffer = 16u << 20;

// Takes the extension without its dot and lowers ASCII letters, so "EXE" is looked up as "exe";
// entries of SCAN_EXTENSIONS must be lower case to match.
bool is_scan_extension(std::string_view ext) {
    std::string lower(ext);
    for (char& c : lower) c = platform::ascii_lower(c);
    return std::find(SCAN_EXTENSIONS.begin(), SCAN_EXTENSIONS.end(), lower) != SCAN_EXTENSIONS.end();
}

// Reading a file must not change its last-access time; O_NOATIME needs the
// file's owner or root, so without it the open is tried again plainly.
int open_for_scan(int dir_fd, const char* name) {
    // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps the open of a FIFO from waiting
    // for a writer; scan_open then turns the FIFO away.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(dir_fd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::openat(dir_fd, name, flags);
    return fd;
}

}  // namespace

// Size is judged first: empty and oversized files are refused even without the filter, and small
// ones pass the filter whatever their name.
bool scan_wants(std::string_view name, std::uint64_t size, bool filter) {
    if (size == 0 || size > scan_size_limit) return false;
    if (!filter || size <= filter_free_size) return true;
    if (name.empty() || name == "..") return false;
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden name and not an extension: ".exe" is refused here, while
    // "a.exe" goes on with "exe".
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    return platform::is_valid_utf8(ext) && is_scan_extension(ext);
}

FileScanner::FileScanner(const ScanEngine& engine, const std::atomic<bool>* cancel)
    : engine_(engine), cancel_(cancel) {}

FileScanner::~FileScanner() = default;

ScanOutcome FileScanner::scan_at(int dir_fd, const char* name, std::uint64_t size, bool filter) {
    if (!scan_wants(name, size, filter)) return {ScanOutcome::Skipped, {}, {}};
    vd::unique_fd fd(open_for_scan(dir_fd, name));
    if (!fd) return {ScanOutcome::Error, {}, {}};
    return scan_open(fd.get(), size);
}

ScanOutcome FileScanner::scan_path(const std::string& host_path, std::uint64_t size, bool filter) {
    const std::size_t slash = host_path.rfind('/');
    const std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
    if (!scan_wants(name, size, filter)) return {ScanOutcome::Skipped, {}, {}};
    // "/a/b.exe" gives "/a", "/b.exe" gives "/" and a bare "b.exe" gives the current folder.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : host_path.substr(0, slash);
    vd::unique_fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {ScanOutcome::Error, {}, {}};
    vd::unique_fd fd(open_for_scan(dir.get(), name.c_str()));
    if (!fd) return {ScanOutcome::Error, {}, {}};
    return scan_open(fd.get(), size);
}

// buffer_ and capacity_ live on between calls without a lock, so one scanner must not be used by
// two threads at once. size is the caller's earlier figure; the content is read to its end or to
// the limit whatever it says.
ScanOutcome FileScanner::scan_open(int fd, std::uint64_t size) {
    const ScanOutcome error{ScanOutcome::Error, {}, {}};
    struct stat st {};
    // Swapped for a device or a FIFO since the walk saw it: not read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return error;
    const auto expected = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    std::size_t want = static_cast<std::size_t>(std::min(std::max(expected, size), scan_size_limit));
    if (want < read_chunk) want = std::min<std::size_t>(read_chunk, scan_size_limit);
    if (capacity_ < want) {
        buffer_.reset(new (std::nothrow) unsigned char[want]);
        // Capacity follows the pointer even on failure, so the next call does not take a missing
        // buffer for a large one.
        capacity_ = buffer_ ? want : 0;
        if (!buffer_) return error;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // The whole content, up to the size window's end even when it grew.
    std::size_t got = 0;
    for (;;) {
        // A cancelled scan gives Error like a failed read; a caller that must tell them apart has
        // to look at its own flag.
        if (cancel_ && cancel_->load(std::memory_order_relaxed)) return error;
        // A full buffer is enlarged before the end of the file is known: a 3 MiB file in a fresh
        // buffer of 3 MiB grows it to 6 MiB, if the limit allows, just for the read that returns
        // 0.
        if (got == capacity_) {
            if (capacity_ >= scan_size_limit) break;
            const std::size_t bigger = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ * 2ull, scan_size_limit));
            std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[bigger]);
            if (!grown) return error;
            std::copy(buffer_.get(), buffer_.get() + got, grown.get());
            buffer_ = std::move(grown);
            capacity_ = bigger;
        }
        const ssize_t n = ::read(fd, buffer_.get() + got, std::min(read_chunk, capacity_ - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return error;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }

    ScanOutcome outcome;
    // Three results: an error, a rule name, or no match. Known hashes are consulted on no match
    // alone, and the digest is not computed when no hashes are loaded.
    auto hit = yara_scan_memory(engine_, buffer_.get(), got);
    if (!hit) {
        outcome = error;
    } else if (*hit) {
        outcome = {ScanOutcome::Detected, std::move(**hit), sha256_hex(buffer_.get(), got)};
    } else if (engine_.hashes_loaded() == 0) {
        outcome = {ScanOutcome::Clean, {}, {}};
    } else {
        std::string digest = sha256_hex(buffer_.get(), got);
        if (const std::string* name = engine_.threat_of_hash(digest))
            outcome = {ScanOutcome::Detected, *name, std::move(digest)};
        else
            outcome = {ScanOutcome::Clean, {}, {}};
    }
    if (capacity_ > kept_buffer) {
        buffer_.reset();
        capacity_ = 0;
    }
    return outcome;
}

// Allocates a new buffer at each call and cannot be cancelled; for many files a shared FileScanner
// is cheaper.
ScanOutcome scan_one_file(const ScanEngine& engine, const std::string& host_path, std::uint64_t size, bool filter) {
    FileScanner scanner(engine);
    return scanner.scan_path(host_path, size, filter);
}

// The same path and threat give the same id in every run. The newline keeps "ab" + "c" apart from
// "a" + "bc"; 32 hex digits keep 128 bits of the hash.
std::string detection_id(std::string_view path, std::string_view threat) {
    std::string text;
    text.reserve(path.size() + 1 + threat.size());
    text.append(path);
    text.push_back('\n');
    text.append(threat);
    return sha256_hex(text.data(), text.size()).substr(0, 32);
}

std::uint64_t unix_now() noexcept {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of a huge unsigned number.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Keeps one detection per path. A later engine adds its name and, if missing, the hash; id,
// threat, size and time stay those of the first finding.
void add_finding(ScanStatus& status, std::string_view path, std::string_view threat, std::string_view engine,
                 const std::optional<std::string>& sha256, std::uint64_t size, const platform::SeenEntry* seen) {
    std::lock_guard lock(status.lock);
    auto& detections = status.progress.detections;
    for (auto& d : detections) {
        if (d.path != path) continue;
        bool known = false;
        std::string_view rest = d.engine;
        // Compares whole names between separators: for "a, b" the pieces are "a" and then "b", so
        // a name that is part of another does not count as known. Engine names must not contain ",
        // " themselves.
        for (;;) {
            const std::size_t sep = rest.find(", ");
            if (rest.substr(0, sep) == engine) known = true;
            if (sep == std::string_view::npos) break;
            rest.remove_prefix(sep + 2);
        }
        if (!known) {
            d.engine.append(", ");
            d.engine.append(engine);
        }
        if (!d.sha256) d.sha256 = sha256;
        if (seen != nullptr) status.seen.try_emplace(d.id, *seen);
        return;
    }
    vd::ipc::Detection d;
    d.id = detection_id(path, threat);
    d.path = std::string(path);
    d.threat = std::string(threat);
    d.engine = std::string(engine);
    d.sha256 = sha256;
    d.size = size;
    d.detected_at = unix_now();
    d.state = vd::ipc::DetectionState::detected;
    // Must come before the move below, which empties d.id.
    if (seen != nullptr) status.seen.try_emplace(d.id, *seen);
    detections.push_back(std::move(d));
}

// Stores just the hash of the path. If two paths share a hash, the later one replaces the earlier;
// find() checks the file itself, so a collision does not pass for a match.
void WalkedFiles::add(std::string_view path, dev_t dev, ino_t ino) {
    ids_.insert_or_assign(std::hash<std::string_view>{}(path), Id{dev, ino, 0});
}

void WalkedFiles::add_special(std::string_view path, platform::SeenEntry seen) {
    // Positions are stored plus one, because 0 marks an ordinary file: the first special entry
    // gets 1 and lies at special_[0].
    const Id id{seen.dev, seen.ino, special_.size() + 1};
    special_.push_back(std::move(seen));
    ids_.insert_or_assign(std::hash<std::string_view>{}(path), id);
}

// Gives an entry only for a path recorded in the walk. A special entry must match in its full
// text; an ordinary one is located on disk again and must still be the same regular file by dev
// and inode, so a replaced file gives nothing.
std::optional<platform::SeenEntry> WalkedFiles::find(std::string_view path, const platform::DriveMap& drives) const {
    const auto it = ids_.find(std::hash<std::string_view>{}(path));
    if (it == ids_.end()) return std::nullopt;
    if (it->second.special != 0) {
        const platform::SeenEntry& seen = special_[it->second.special - 1];
        if (platform::seen_path_text(seen) != path) return std::nullopt;
        return seen;
    }
    detail::Located found;
    if (detail::locate_windows_path(drives, path, found) != 0 || !found.parent) return std::nullopt;
    if (found.st.kind != platform::EntryKind::file || found.st.dev != it->second.dev ||
        found.st.ino != it->second.ino)
        return std::nullopt;
    return std::move(found.seen);
}

// An engine's failure becomes a note and adds no findings. With walked given, a hit outside the
// recorded files is dropped with a note; without it, hits are taken by path alone and carry no
// file identity.
void add_external_findings(const ExclusionKeys& exclusions, ScanStatus& status, std::vector<std::string>& notes,
                           std::string_view name, std::string_view id, const EngineResult& result,
                           const platform::DriveMap& drives, const WalkedFiles* walked) {
    if (!result) {
        notes.push_back(std::string(name) + ": " + result.error());
        return;
    }
    for (const EngineHit& hit : *result) {
        if (exclusions.excludes(hit.path)) continue;
        std::uint64_t size = 0;
        if (walked != nullptr) {
            const auto seen = walked->find(hit.path, drives);
            if (!seen) {
                notes.push_back(fmt::format("{}: resultado descartado, no es un archivo analizado: {}", name,
                                            platform::display_text(hit.path)));
                continue;
            }
            vd::unique_fd parent;
            // The size stays 0 when the file can no longer be reopened; the finding is still
            // recorded.
            if (platform::EntryStat st; platform::reopen_seen(drives, *seen, parent, st) == 0) size = st.size;
            add_finding(status, hit.path, hit.threat, id, std::nullopt, size, &*seen);
            continue;
        }
        detail::Located found;
        if (detail::locate_windows_path(drives, hit.path, found) == 0 && found.st.kind == platform::EntryKind::file)
            size = found.st.size;
        add_finding(status, hit.path, hit.threat, id, std::nullopt, size);
    }
}

// Copies under the lock, so the caller can read the list while a scan goes on adding to it.
std::vector<vd::ipc::Detection> clone_findings(const ScanStatus& status) {
    std::lock_guard lock(status.lock);
    return status.progress.detections;
}

}  // namespace vd::security
