#pragma once
// Processes of the live host, read from /proc, and ending one through a pidfd.
//
// A process is named by its comm (the executable's base name as the kernel
// keeps it: "sshd"); a comm that fills the kernel's 15 bytes may be cut, and
// then the base name of the executable (or of argv[0]) that it begins is used.
// Start times are whole seconds since 1970 UTC: boot time plus the start ticks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"

namespace vd::platform {

// The user ids of a process as kill(2) judges them.
struct ProcessOwner {
    std::uint32_t real = 0;
    std::uint32_t effective = 0;
    std::uint32_t saved = 0;
    // kill(2)'s rule: the sender's uid is the target's real or saved uid.
    bool owned_by(std::uint32_t uid) const noexcept { return uid == real || uid == saved; }
    friend bool operator==(const ProcessOwner&, const ProcessOwner&) = default;
};

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;   // seconds since 1970 UTC
    std::uint64_t start_ticks = 0;  // clock ticks after boot; exact identity within one boot
    std::uint64_t memory = 0;       // resident bytes
    std::uint64_t cpu_ticks = 0;    // user + system time
    // Share of the whole machine (all processors) since the previous refresh,
    // 0..100; 0 on the first reading and whenever the figure is not finite.
    float cpu_percent = 0.0f;
    std::string name;                   // raw bytes as the kernel gives them
    std::optional<ProcessOwner> owner;  // only when asked for
    // A kernel thread ignores signals (or, for a few, dies of them and takes
    // a kernel service with it), so it is never to be ended.
    bool kernel_thread = false;
};

// The fields of /proc/<pid>/stat this layer uses. Nothing when the text is not
// a stat line (comm may hold spaces and ')': it ends at the last ')').
struct StatFields {
    std::string_view comm;
    std::uint64_t flags = 0;  // the kernel's PF_* bits
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t rss_pages = 0;
};
std::optional<StatFields> parse_proc_stat(std::string_view text) noexcept;
// The start of a process in clock ticks after boot (the stat line's field 22),
// the identity polkit checks beside the pid; nothing when it is gone.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);
// The "Uid:" line of /proc/<pid>/status.
std::optional<ProcessOwner> parse_status_owner(std::string_view text) noexcept;

struct ProcessReadOptions {
    bool owner = false;  // read /proc/<pid>/status for the user ids
};

// A reader of /proc with its buffers, reused from one refresh to the next.
// Not thread-safe: one owner at a time.
class ProcessReader {
public:
    // Opens /proc (or another proc mount, for tests) and reads the boot time.
    // Errors `io_error`.
    static Result<ProcessReader> open(const char* proc_root = "/proc");

    ProcessReader(ProcessReader&&) noexcept = default;
    ProcessReader& operator=(ProcessReader&&) noexcept = default;

    // Reads every process afresh; processes that ended are dropped. CPU figures
    // cover the time since the previous refresh.
    Status refresh_all(const ProcessReadOptions& options = {});
    // The list of the last refresh_all, in pid order.
    std::span<const ProcessEntry> processes() const noexcept { return entries_; }

    // One process, read on its own; nothing when it does not exist (or is a
    // thread rather than a process).
    std::optional<ProcessEntry> read_one(std::uint32_t pid, const ProcessReadOptions& options = {});

    std::uint64_t boot_time() const noexcept { return boot_time_; }

private:
    ProcessReader() = default;
    bool read_entry(std::uint32_t pid, const ProcessReadOptions& options, ProcessEntry& out);
    // The file's text in scratch_, valid until the next read.
    std::optional<std::string_view> read_file(const char* relative);
    void fill_long_name(std::uint32_t pid, ProcessEntry& entry);

    unique_fd proc_;
    std::uint64_t boot_time_ = 0;     // seconds since 1970
    std::uint64_t ticks_per_sec_ = 100;
    std::uint64_t page_size_ = 4096;
    std::uint32_t cpu_count_ = 1;
    std::vector<ProcessEntry> entries_;   // pid order
    std::vector<ProcessEntry> previous_;  // the refresh before, for CPU figures
    std::uint64_t last_refresh_ns_ = 0;   // monotonic; 0 before the first
    std::vector<char> dirents_;
    std::vector<char> scratch_;
    char path_[64] = {};
};

// An open process: a pidfd, so that a signal can never reach a later process
// that reuses the id.
class ProcessHandle {
public:
    std::uint32_t pid() const noexcept { return pid_; }
    int fd() const noexcept { return fd_.get(); }
    // Whether the process is still running (not yet exited).
    bool alive() const noexcept;

private:
    friend Result<ProcessHandle> open_process(std::uint32_t pid);
    ProcessHandle(std::uint32_t pid, unique_fd fd) : pid_(pid), fd_(std::move(fd)) {}
    std::uint32_t pid_ = 0;
    unique_fd fd_;
};

// Errors `not_found` (no such process), `access_denied`, `io_error`.
Result<ProcessHandle> open_process(std::uint32_t pid);

enum class TerminateOutcome : std::uint8_t {
    ended,    // it exited, or SIGKILL was delivered
    gone,     // it had already exited before the first signal
    refused,  // the system refused the signal
};

// SIGTERM, then SIGKILL when it has not exited within `grace`. Waits at most
// `kill_wait` more for the exit after SIGKILL; a process that is stuck in the
// kernel still counts as ended once the signal is delivered.
TerminateOutcome terminate_process(const ProcessHandle& process,
                                   std::chrono::milliseconds grace = std::chrono::milliseconds(1500),
                                   std::chrono::milliseconds kill_wait = std::chrono::milliseconds(1000));

}  // namespace vd::platform
