#pragma once
// The process list and ending processes, the rule that marks a process as
// protected, and the service-wide sampler the system summary reads.
//
// Linux executables carry no extension, so a name is protected when it, or it
// with ".exe" added, is one of the system's essential names: "explorer.exe"
// (a Windows program run under Wine) and "explorer" are judged alike.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/clean_records.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/processes.hpp"
#include "vd/platform/system_info.hpp"

namespace vd::optimize {

// (process name, memory in bytes), most memory first.
using TopProcesses = std::vector<std::pair<std::string, std::uint64_t>>;

std::uint32_t own_process_id() noexcept;

bool is_protected_process(std::uint32_t pid, std::string_view name, std::uint32_t own_pid);

// The name as display text; a CPU figure that is not finite becomes 0.
ipc::ProcessInfo process_info_from_entry(const platform::ProcessEntry& entry, std::uint32_t own_pid);

// The blocking job of process_list: a reader of its own, two readings 200 ms
// apart, most memory first (stable). An unreadable /proc gives an empty list.
ipc::ProcessList process_list_task();
// The same with another interval between the readings (benchmarks, tests).
ipc::ProcessList collect_process_list(std::chrono::milliseconds interval);

enum class ProcessEndOutcome : std::uint8_t {
    Ended,
    NotFound,   // no live process has that pid and start time
    Protected,
    Failed,     // the system refused to end it
    NotOwner,   // only with ProcessEndOptions::caller_uid: the caller does not own it
};

struct ProcessEndOptions {
    // A client that is not elevated may only end its own processes: its uid
    // must be the target's real or saved uid, as kill(2) would demand.
    std::optional<std::uint32_t> caller_uid;
    std::uint32_t own_pid = own_process_id();
};

// The blocking job of process_end: re-checks the start time after the
// process is held by a pidfd, refuses protected processes (and kernel threads,
// as Failed), then SIGTERM and, when it does not end, SIGKILL.
ProcessEndOutcome process_end_task(std::uint32_t pid, std::uint64_t start_time,
                                   const ProcessEndOptions& options = {});

// The error reply's code and message of an outcome; nothing for Ended.
std::optional<Error> process_end_error(ProcessEndOutcome outcome);

// The user ids of the live process with that pid and start time.
std::optional<platform::ProcessOwner> process_owner(std::uint32_t pid, std::uint64_t start_time);

// The figures of one refresh of the table, as the summary reports them.
struct MachineSample {
    float cpu_percent = 0.0f;  // finite, 0..100
    std::uint32_t cpu_cores = 0;
    std::uint64_t mem_total = 0;
    std::uint64_t mem_used = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_used = 0;
    std::uint32_t process_count = 0;
    std::vector<ipc::DiskInfo> disks;  // drive order; fixed drives only, no empty one
    std::uint64_t uptime_ms = 0;
};

// The service-wide sampler of processor, memory and processes, shared by
// reference. Created with the processor and memory figures read once and no
// process list; only sample() refreshes it.
class ProcessTable {
public:
    explicit ProcessTable(platform::DriveMap drives, std::uint32_t own_pid = own_process_id());
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Waits until 200 ms have passed since the previous refresh, so the load
    // is measured over at least that long, then refreshes everything.
    MachineSample sample();

    // The largest processes of the last refresh that are not protected
    // (stable by memory); empty before the first sample.
    TopProcesses top_memory(std::size_t count) const;

    static constexpr std::chrono::milliseconds min_interval{200};

private:
    const platform::DriveMap drives_;
    const std::uint32_t own_pid_;

    mutable std::mutex mutex_;  // guards system_, processes_ and last_refresh_
    platform::SystemReader system_;
    std::optional<platform::ProcessReader> processes_;  // none when /proc cannot be opened
    std::chrono::steady_clock::time_point last_refresh_;
};

// At most 3, from the table's last refresh; it does not refresh.
TopProcesses top_memory_processes(const ProcessTable& table);

}  // namespace vd::optimize
