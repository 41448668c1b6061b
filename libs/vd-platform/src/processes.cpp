/*
 * Reads processes from a proc file system, computes their CPU share between refreshes, and ends
 * processes through pidfds. ProcessReader opens the proc folder once and reads entries relative to
 * it, reusing one path buffer and one scratch buffer, so text returned by a read lasts only until
 * the next one. refresh_all keeps the previous list to measure CPU use against and to reuse long
 * names already found, while read_one takes a single entry without that history. Ending works
 * separately: open_process yields a handle and terminate_process signals through it.
 */
#include "vd/platform/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "vd/base/os_error.hpp"
#include "vd/base/saturating.hpp"

namespace vd::platform {

namespace {

// The kernel keeps at most this many bytes of a process name.
constexpr std::size_t comm_limit = 15;
// PF_KTHREAD of the stat line's flags.
constexpr std::uint64_t kernel_thread_flag = 0x00200000;

// The whole text must be one decimal number: empty text, a sign, trailing characters or a value
// above 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Splits off the next field separated by one or more spaces.
std::string_view next_field(std::string_view& rest) noexcept {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

// Through syscall(2): the C library's own declarations of these lack C
// linkage in some versions.
int sys_pidfd_open(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int sys_pidfd_send_signal(int fd, int sig) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u));
}

std::uint64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}


// "<pid>/<file>" into `out`, which holds 64 bytes.
void format_path(char* out, std::uint32_t pid, std::string_view file) noexcept {
    // A 32-bit pid has at most 10 digits, so 16 bytes suffice and ec needs no check. The longest
    // file name used here, "cmdline", brings the total to 19 bytes with the slash and the NUL.
    auto [end, ec] = std::to_chars(out, out + 16, pid);
    *end++ = '/';
    std::memcpy(end, file.data(), file.size());
    end[file.size()] = '\0';
}

std::string_view base_name(std::string_view path) noexcept {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Returns the boot time in seconds since the epoch from the btime line. Start times in proc are
// counted from boot, so read_entry needs this to turn them into dates.
std::optional<std::uint64_t> read_boot_time(int proc) {
    std::string buffer;
    unique_fd fd(::openat(proc, "stat", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    buffer.resize(1 << 16);
    std::size_t len = 0;
    // /proc/stat grows with the number of processors; the btime line can lie
    // past the first read on large machines.
    for (;;) {
        // The buffer doubles when full, which also keeps the read size above zero; a read of zero
        // bytes would look like the end of the file.
        if (len == buffer.size()) buffer.resize(buffer.size() * 2);
        ssize_t n = ::read(fd.get(), buffer.data() + len, buffer.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<std::size_t>(n);
    }
    std::string_view text(buffer.data(), len);
    for (std::size_t pos = 0; pos < text.size();) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        if (line.starts_with("btime ")) return parse_u64(line.substr(6));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

struct StatusFields {
    std::optional<ProcessOwner> owner;
    std::optional<std::uint32_t> tgid;
};

// Gathers both values in one pass. A field that is missing or does not fit 32 bits stays empty, so
// callers can tell it from a real id of 0.
StatusFields parse_status(std::string_view text) noexcept {
    StatusFields fields;
    for (std::size_t pos = 0; pos < text.size();) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        auto tabbed = [](std::string_view rest) {
            std::array<std::string_view, 3> out;
            for (auto& f : out) {
                while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
                auto end = rest.find_first_of("\t ");
                f = rest.substr(0, end);
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
            }
            return out;
        };
        if (line.starts_with("Tgid:")) {
            auto f = tabbed(line.substr(5));
            if (auto v = parse_u64(f[0]); v && *v <= UINT32_MAX) fields.tgid = static_cast<std::uint32_t>(*v);
        } else if (line.starts_with("Uid:")) {
            auto f = tabbed(line.substr(4));
            // The first three numbers of the line are the real, effective and saved user ids. The
            // owner is set only if all three parse, so a partial one cannot appear.
            auto r = parse_u64(f[0]), e = parse_u64(f[1]), s = parse_u64(f[2]);
            if (r && e && s && *r <= UINT32_MAX && *e <= UINT32_MAX && *s <= UINT32_MAX)
                fields.owner = ProcessOwner{static_cast<std::uint32_t>(*r), static_cast<std::uint32_t>(*e),
                                            static_cast<std::uint32_t>(*s)};
            break;  // Uid comes after Tgid
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return fields;
}

}  // namespace

std::optional<StatFields> parse_proc_stat(std::string_view text) noexcept {
    auto open = text.find('(');
    // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
    // ")". In "42 (a) b) S 1" the name is "a) b"; splitting on spaces from the start would shift
    // the later fields.
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields out;
    // comm is a view into the given text, so it must be copied before that buffer is reused.
    out.comm = text.substr(open + 1, close - open - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    // Field 3 (state) is the first after the name; we need 9, 14, 15, 22 and 24.
    for (int field = 3; field <= 24; ++field) {
        std::string_view f = next_field(rest);
        if (f.empty()) return std::nullopt;
        std::uint64_t* target = nullptr;
        switch (field) {
            case 9: target = &out.flags; break;
            case 14: target = &out.utime; break;
            case 15: target = &out.stime; break;
            case 22: target = &out.start_ticks; break;
            case 24: target = &out.rss_pages; break;
            // Other fields are passed over unparsed, because the state is a letter and some of the
            // numbers can be negative, which parse_u64 would reject.
            default: continue;
        }
        auto v = parse_u64(f);
        if (!v) return std::nullopt;
        *target = *v;
    }
    return out;
}

// Reads the system's own /proc without a ProcessReader. Together with the pid, the start ticks
// identify a process, since a recycled pid normally comes with another start time.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
    char path[64] = "/proc/";
    // "/proc/" takes 6 bytes, and the pid and file name are written straight after it.
    format_path(path + 6, pid, "stat");
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // comm is at most 64 bytes and the other fields are numbers: one read holds the line.
    std::array<char, 2048> buf{};
    ssize_t n = 0;
    do n = ::read(fd.get(), buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    auto stat = parse_proc_stat(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!stat) return std::nullopt;
    return stat->start_ticks;
}

std::optional<ProcessOwner> parse_status_owner(std::string_view text) noexcept {
    return parse_status(text).owner;
}

Result<ProcessReader> ProcessReader::open(const char* proc_root) {
    ProcessReader reader;
    reader.proc_.reset(::open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!reader.proc_) return fail(ErrorCode::io_error, fmt::format("no se pudo abrir {}: {}", proc_root, os_error_text(errno)));
    auto boot = read_boot_time(reader.proc_.get());
    if (!boot) return fail(ErrorCode::io_error, fmt::format("no se pudo leer la hora de arranque de {}", proc_root));
    reader.boot_time_ = *boot;
    // sysconf can return -1, so each of these values replaces the reader's initial one only when
    // positive. The tick rate is later a divisor, and a zero there would be fatal.
    if (long hz = ::sysconf(_SC_CLK_TCK); hz > 0) reader.ticks_per_sec_ = static_cast<std::uint64_t>(hz);
    if (long page = ::sysconf(_SC_PAGESIZE); page > 0) reader.page_size_ = static_cast<std::uint64_t>(page);
    if (long cpus = ::sysconf(_SC_NPROCESSORS_ONLN); cpus > 0) reader.cpu_count_ = static_cast<std::uint32_t>(cpus);
    reader.scratch_.resize(4096);
    reader.dirents_.resize(64 * 1024);
    return reader;
}

// The returned view points into scratch_ and is overwritten by the next call, so callers must copy
// or finish parsing first. A file that cannot be opened or read gives nullopt, as happens when the
// process ends in between; an empty file gives an empty view.
std::optional<std::string_view> ProcessReader::read_file(const char* relative) {
    unique_fd fd(::openat(proc_.get(), relative, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::size_t len = 0;
    for (;;) {
        if (len == scratch_.size()) {
            if (scratch_.size() >= (std::size_t{1} << 20)) break;  // bounded: the files read here are small
            scratch_.resize(scratch_.size() * 2);
        }
        ssize_t n = ::read(fd.get(), scratch_.data() + len, scratch_.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
        // A /proc file is generated whole into the first read when the
        // buffer has room; skipping the read that would return 0 saves a
        // system call per process.
        if (len < scratch_.size()) break;
    }
    return std::string_view(scratch_.data(), len);
}

// Replaces a name cut to 15 bytes with the full one, first from the exe link and then from the
// first argument. A candidate counts only if it is longer and begins with the cut name:
// "gnome-terminal-" may become "gnome-terminal-server", while an unrelated interpreter name is
// ignored. If neither fits, the cut name stays.
void ProcessReader::fill_long_name(std::uint32_t pid, ProcessEntry& entry) {
    char target[PATH_MAX];
    format_path(path_, pid, "exe");
    ssize_t n = ::readlinkat(proc_.get(), path_, target, sizeof target);
    if (n > 0) {
        std::string_view link(target, static_cast<std::size_t>(n));
        // The kernel appends this 10-character mark once the executable has been unlinked, for
        // example after an upgrade; it is not part of the name.
        if (link.ends_with(" (deleted)")) link.remove_suffix(10);
        std::string_view base = base_name(link);
        if (base.size() > entry.name.size() && base.starts_with(entry.name)) {
            entry.name.assign(base);
            return;
        }
    }
    format_path(path_, pid, "cmdline");
    auto cmdline = read_file(path_);
    if (!cmdline) return;
    // Arguments in cmdline are separated by NUL bytes, so the first one ends at the first NUL, or
    // at the end of the text if there is none.
    std::string_view argv0 = cmdline->substr(0, cmdline->find('\0'));
    std::string_view base = base_name(argv0);
    if (base.size() > entry.name.size() && base.starts_with(entry.name)) entry.name.assign(base);
}

// Fills an entry that may hold data of another process from an earlier refresh, so each field is
// set anew, with the percentage and the owner cleared. False means the process is gone or its stat
// line unreadable; the caller then drops the entry.
bool ProcessReader::read_entry(std::uint32_t pid, const ProcessReadOptions& options, ProcessEntry& out) {
    format_path(path_, pid, "stat");
    auto text = read_file(path_);
    if (!text) return false;
    auto stat = parse_proc_stat(*text);
    if (!stat) return false;
    out.pid = pid;
    out.start_ticks = stat->start_ticks;
    // Whole seconds: at 100 ticks per second, 12345 start ticks add 123 seconds to the boot time.
    out.start_time = boot_time_ + stat->start_ticks / ticks_per_sec_;
    out.cpu_ticks = stat->utime + stat->stime;
    out.memory = saturating_mul(stat->rss_pages, page_size_);
    out.cpu_percent = 0.0f;
    out.kernel_thread = (stat->flags & kernel_thread_flag) != 0;
    // The name has to be copied before the status file is read, because comm points into scratch_
    // and that read overwrites it.
    out.name.assign(stat->comm);
    out.owner.reset();
    if (options.owner) {
        format_path(path_, pid, "status");
        if (auto status = read_file(path_)) out.owner = parse_status_owner(*status);
    }
    return true;
}

Status ProcessReader::refresh_all(const ProcessReadOptions& options) {
    // The folder descriptor stays open between refreshes and remembers its position, so without
    // the rewind the second refresh would find the list already at its end.
    if (::lseek(proc_.get(), 0, SEEK_SET) < 0)
        return fail(ErrorCode::io_error, fmt::format("no se pudo leer la lista de procesos: {}", os_error_text(errno)));
    // The last list becomes the basis for comparison, and the older one supplies the storage for
    // the new entries.
    std::swap(previous_, entries_);
    std::size_t count = 0;
    const std::uint64_t now = monotonic_ns();
    for (;;) {
        long n = ::syscall(SYS_getdents64, proc_.get(), dirents_.data(), dirents_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Swapping back restores the last complete list to entries_. last_refresh_ns_ has not
            // changed either, so the next refresh measures from the right moment.
            std::swap(previous_, entries_);
            return fail(ErrorCode::io_error, fmt::format("no se pudo leer la lista de procesos: {}", os_error_text(errno)));
        }
        if (n == 0) break;
        for (long off = 0; off < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            const char* rec = dirents_.data() + off;
            unsigned short reclen;
            // Copied bytewise because the record is raw memory in a char buffer, where reading it
            // through a cast pointer would break the aliasing rules.
            std::memcpy(&reclen, rec + 16, sizeof reclen);
            const char* name = rec + 19;
            off += reclen;
            // Process folders are named by number without leading zeros, so this skips ".", ".."
            // and entries such as "meminfo".
            if (name[0] < '1' || name[0] > '9') continue;
            std::uint32_t pid = 0;
            auto [end, ec] = std::from_chars(name, name + ::strnlen(name, 16), pid);
            if (ec != std::errc() || *end != '\0') continue;
            // Reuse the entries' string buffers from two refreshes ago.
            if (count == entries_.size()) entries_.emplace_back();
            ProcessEntry& entry = entries_[count];
            // The process may have ended since the listing. count does not advance, so the next
            // process takes over this slot.
            if (!read_entry(pid, options, entry)) continue;
            ++count;
        }
    }
    // Drops slots left from a longer earlier list, or from a last read that failed.
    entries_.resize(count);
    // The binary search in previous_ at the next refresh needs the order by pid. The kernel
    // normally lists pids in ascending order, so the check usually saves the sort.
    if (!std::is_sorted(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.pid < b.pid; }))
        std::sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.pid < b.pid; });

    const double elapsed = last_refresh_ns_ ? static_cast<double>(now - last_refresh_ns_) / 1e9 : 0.0;
    // The number of ticks all processors together could have spent since the last refresh. With 2
    // seconds, 100 ticks per second and 4 processors that is 800, so a process that used 200 shows
    // 25 percent. On the first refresh it is 0 and the percentages stay at 0.
    const double capacity = elapsed * static_cast<double>(ticks_per_sec_) * static_cast<double>(cpu_count_);
    for (ProcessEntry& entry : entries_) {
        auto it = std::lower_bound(previous_.begin(), previous_.end(), entry.pid,
                                   [](const ProcessEntry& e, std::uint32_t pid) { return e.pid < pid; });
        // An equal pid is not enough, since pids are reused; the start ticks must match too, or a
        // new process would inherit the name and CPU history of an ended one.
        const bool same = it != previous_.end() && it->pid == entry.pid && it->start_ticks == entry.start_ticks;
        if (entry.name.size() == comm_limit && !entry.kernel_thread) {
            // The cut name is the cheap part; the full one costs a readlink, so
            // keep a longer one found last time for the same process. A lookup
            // that found nothing longer is made again: a process caught inside
            // exec has its new comm before its new arguments.
            if (same && it->name.size() > comm_limit && std::string_view(it->name).starts_with(entry.name))
                entry.name = it->name;
            else
                fill_long_name(entry.pid, entry);
        }
        if (same && capacity > 0.0) {
            // The counters are unsigned, so a total lower than last time is taken as no use
            // instead of wrapping to a huge number.
            const std::uint64_t used = entry.cpu_ticks >= it->cpu_ticks ? entry.cpu_ticks - it->cpu_ticks : 0;
            double percent = static_cast<double>(used) * 100.0 / capacity;
            if (!std::isfinite(percent) || percent < 0.0) percent = 0.0;
            // Tick counts are coarse and the entries are read a little after the time was taken,
            // so a short interval can come out above 100 and is capped.
            entry.cpu_percent = static_cast<float>(std::min(percent, 100.0));
        }
    }
    last_refresh_ns_ = now;
    return ok();
}

// Gives nullopt for a missing process and for a thread id alike. The CPU percentage stays 0, as
// there is no earlier sample to compare with.
std::optional<ProcessEntry> ProcessReader::read_one(std::uint32_t pid, const ProcessReadOptions& options) {
    if (pid == 0 || pid > INT_MAX) return std::nullopt;
    ProcessEntry entry;
    if (!read_entry(pid, {}, entry)) return std::nullopt;
    // /proc/<tid> of a thread can be opened though it is not listed.
    format_path(path_, pid, "status");
    auto status_text = read_file(path_);
    if (!status_text) return std::nullopt;
    StatusFields status = parse_status(*status_text);
    // In a thread's status Tgid names the process it belongs to, so it differs from the id asked
    // for. A missing Tgid also fails this comparison.
    if (status.tgid != pid) return std::nullopt;
    if (options.owner) entry.owner = status.owner;
    if (entry.name.size() == comm_limit && !entry.kernel_thread) fill_long_name(pid, entry);
    return entry;
}

bool ProcessHandle::alive() const noexcept {
    // A pidfd becomes readable when its process exits, even before the parent has reaped it. With
    // a timeout of 0 the poll only asks, and a result of 0 means no exit has been reported.
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    return r == 0;
}

// The descriptor stays bound to this one process, so later signals through it cannot hit another
// that has received the same pid.
Result<ProcessHandle> open_process(std::uint32_t pid) {
    // Larger values would turn negative when converted to pid_t.
    if (pid == 0 || pid > INT_MAX) return fail(ErrorCode::not_found, "ese proceso no existe");
    int fd = sys_pidfd_open(static_cast<pid_t>(pid));
    if (fd < 0) {
        int err = errno;
        // ENOENT (EINVAL before Linux 6.9): the id is a thread, not a process.
        if (err == ESRCH || err == ENOENT || err == EINVAL) return fail(ErrorCode::not_found, "ese proceso no existe");
        if (err == EPERM || err == EACCES) return fail(ErrorCode::access_denied, os_error_text(err));
        return fail(ErrorCode::io_error, os_error_text(err));
    }
    return ProcessHandle(pid, unique_fd(fd));
}

namespace {

// Whether the pidfd reported the exit within the time.
bool wait_exit(int fd, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a wait interrupted by signals resumes with the time left
    // instead of starting over.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Clamped at 0 because poll takes a negative timeout as waiting without limit.
        int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

// Asks with SIGTERM, waits for the grace period, then sends SIGKILL. gone means the process had
// already ended before the first signal; refused means that a signal could not be sent for a
// reason other than the process being gone.
TerminateOutcome terminate_process(const ProcessHandle& process, std::chrono::milliseconds grace,
                                   std::chrono::milliseconds kill_wait) {
    // A zombie still takes signals; it has ended all the same.
    if (!process.alive()) return TerminateOutcome::gone;
    if (sys_pidfd_send_signal(process.fd(), SIGTERM) != 0)
        return errno == ESRCH ? TerminateOutcome::gone : TerminateOutcome::refused;
    if (wait_exit(process.fd(), grace)) return TerminateOutcome::ended;
    // Ending is forced, as the system's own tool does: a process that
    // ignores SIGTERM is killed.
    if (sys_pidfd_send_signal(process.fd(), SIGKILL) != 0)
        return errno == ESRCH ? TerminateOutcome::ended : TerminateOutcome::refused;
    wait_exit(process.fd(), kill_wait);
    return TerminateOutcome::ended;
}

}  // namespace vd::platform
