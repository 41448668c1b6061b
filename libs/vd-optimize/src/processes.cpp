/*
 * Lists processes, ends one on request, and samples the machine's load. Processor use is a
 * difference between two readings, so both the one-off list and the shared table keep an interval
 * between them: the list sleeps between its two readings, the table waits for whatever is left
 * since its last refresh. Ending a process identifies it by pid and start time together, because a
 * pid alone can be reused. The same protection rule marks entries in the list, blocks ending them
 * and hides them from the largest-memory ranking.
 */
#include "vd/optimize/processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "vd/base/log.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::optimize {

namespace {

// Entries must be written in lower case: the name is lowered before the lookup, and the comparison
// is exact.
constexpr std::array<std::string_view, 23> protected_names = {
    "system",          "registry",      "smss.exe",        "system idle process",       "memory compression",
    "secure system",   "csrss.exe",     "wininit.exe",     "winlogon.exe",              "services.exe",
    "lsass.exe",       "lsaiso.exe",    "svchost.exe",     "dwm.exe",                   "fontdrvhost.exe",
    "explorer.exe",    "msmpeng.exe",   "nissrv.exe",      "securityhealthservice.exe", "sihost.exe",
    "ctfmon.exe",      "taskhostw.exe", "runtimebroker.exe",
};

bool is_protected_name(std::string_view lower) {
    return std::find(protected_names.begin(), protected_names.end(), lower) != protected_names.end();
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

std::uint32_t own_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

// The pid is judged before the name, so process_end_task can pass an empty name for a first check
// by pid alone. The names are matched whole, while "veldrin" is matched as a prefix.
bool is_protected_process(std::uint32_t pid, std::string_view name, std::uint32_t own_pid) {
    if (pid < 5 || pid == own_pid) return true;
    const std::string lower = platform::lower_text(name);
    if (lower.starts_with("veldrin")) return true;
    if (is_protected_name(lower)) return true;
    // "explorer" is not in the table but "explorer.exe" is, so it is protected. A name that
    // already ends in ".exe" has had its lookup and is not extended again.
    return !lower.ends_with(".exe") && !lower.empty() && is_protected_name(lower + ".exe");
}

ipc::ProcessInfo process_info_from_entry(const platform::ProcessEntry& entry, std::uint32_t own_pid) {
    ipc::ProcessInfo info;
    info.pid = entry.pid;
    info.start_time = entry.start_time;
    info.name = platform::display_text(entry.name);
    info.memory = entry.memory;
    info.cpu_percent = finite_or_zero(entry.cpu_percent);
    // Protection is judged on the display text, the same form top_memory uses, so both give one
    // answer for a process.
    info.protected_ = is_protected_process(entry.pid, info.name, own_pid);
    return info;
}

ipc::ProcessList collect_process_list(std::chrono::milliseconds interval) {
    ipc::ProcessList list;
    auto reader = platform::ProcessReader::open();
    if (!reader) {
        log::warn("vd_optimize", "no se pudo leer la lista de procesos: {}", reader.error().message);
        return list;
    }
    // The first reading only gives each process's starting processor time.
    if (!reader->refresh_all()) return list;
    std::this_thread::sleep_for(interval);
    if (auto done = reader->refresh_all(); !done) {
        log::warn("vd_optimize", "no se pudo leer la lista de procesos: {}", done.error().message);
        return list;
    }
    const std::uint32_t own = own_process_id();
    list.processes.reserve(reader->processes().size());
    for (const auto& entry : reader->processes()) list.processes.push_back(process_info_from_entry(entry, own));
    // Stable, so processes with equal memory keep the reader's order.
    std::stable_sort(list.processes.begin(), list.processes.end(),
                     [](const ipc::ProcessInfo& a, const ipc::ProcessInfo& b) { return a.memory > b.memory; });
    return list;
}

ipc::ProcessList process_list_task() { return collect_process_list(std::chrono::milliseconds(200)); }

ProcessEndOutcome process_end_task(std::uint32_t pid, std::uint64_t start_time, const ProcessEndOptions& options) {
    // Pids below 5 and the service itself, before anything is read.
    if (is_protected_process(pid, "", options.own_pid)) return ProcessEndOutcome::Protected;
    // Held first, checked after: the pidfd stays with this process even if
    // the id is reused while we look.
    auto handle = platform::open_process(pid);
    // Only a missing process is reported as NotFound; a refusal to open it, or another error,
    // becomes Failed.
    if (!handle) return handle.error().code == ErrorCode::not_found ? ProcessEndOutcome::NotFound : ProcessEndOutcome::Failed;
    auto reader = platform::ProcessReader::open();
    if (!reader) return ProcessEndOutcome::Failed;
    auto entry = reader->read_one(pid, {.owner = true});
    // Alive after the read: then /proc/<pid> was this process when it was read.
    if (!entry || entry->start_time != start_time || !handle->alive()) return ProcessEndOutcome::NotFound;
    // The second check has the real name, which the first one lacked. It comes before the
    // ownership test, so a protected process is reported as such whoever asks.
    if (is_protected_process(pid, entry->name, options.own_pid)) return ProcessEndOutcome::Protected;
    // The kernel takes the signals and drops them: reporting that as ended
    // would be a lie, so it counts as a refusal, and nothing is sent.
    if (entry->kernel_thread) return ProcessEndOutcome::Failed;
    // Without caller_uid there is no ownership test. With it, an owner that could not be read
    // counts as not owned, so the doubt goes against the caller.
    if (options.caller_uid && !(entry->owner && entry->owner->owned_by(*options.caller_uid)))
        return ProcessEndOutcome::NotOwner;
    switch (platform::terminate_process(*handle)) {
        case platform::TerminateOutcome::ended: return ProcessEndOutcome::Ended;
        case platform::TerminateOutcome::gone: return ProcessEndOutcome::NotFound;
        case platform::TerminateOutcome::refused: break;
    }
    return ProcessEndOutcome::Failed;
}

std::optional<Error> process_end_error(ProcessEndOutcome outcome) {
    switch (outcome) {
        case ProcessEndOutcome::Ended: return std::nullopt;
        case ProcessEndOutcome::NotFound:
            return Error{ErrorCode::not_found, "ese proceso ya no existe; actualiza la lista"};
        case ProcessEndOutcome::Protected:
            return Error{ErrorCode::protected_process, "es un proceso esencial del sistema o de Veldrin y no se puede cerrar"};
        // Failed leaves the switch for the general error below, which also serves a value outside
        // the enumeration.
        case ProcessEndOutcome::Failed: break;
        case ProcessEndOutcome::NotOwner:
            return Error{ErrorCode::needs_admin,
                         "Esta función necesita que Veldrin se ejecute como administrador. Reinicia la aplicación "
                         "como administrador."};
    }
    return Error{ErrorCode::process_failed, "Windows no permitió cerrar el proceso"};
}

// The start time is compared so that a newer process with a reused pid does not lend its owner to
// the one asked about.
std::optional<platform::ProcessOwner> process_owner(std::uint32_t pid, std::uint64_t start_time) {
    auto reader = platform::ProcessReader::open();
    if (!reader) return std::nullopt;
    auto entry = reader->read_one(pid, {.owner = true});
    if (!entry || entry->start_time != start_time) return std::nullopt;
    return entry->owner;
}

ProcessTable::ProcessTable(platform::DriveMap drives, std::uint32_t own_pid)
    : drives_(std::move(drives)), own_pid_(own_pid), last_refresh_(std::chrono::steady_clock::now()) {
    // These readings are the baseline for the first sample's processor load. The refresh time is
    // set at construction, so even that first sample waits out the minimum interval.
    system_.refresh_cpu();
    system_.refresh_memory();
    auto reader = platform::ProcessReader::open();
    if (reader) processes_.emplace(std::move(*reader));
    else log::warn("vd_optimize", "no se pudo leer la lista de procesos: {}", reader.error().message);
}

// The lock is held during the wait as well as the refresh: concurrent callers are served one after
// another, each with its own full interval, and top_memory blocks meanwhile. If 50 ms have passed
// since the last refresh, the call sleeps for 150 ms.
MachineSample ProcessTable::sample() {
    std::lock_guard lock(mutex_);
    const auto since = std::chrono::steady_clock::now() - last_refresh_;
    if (since < min_interval) std::this_thread::sleep_for(min_interval - since);

    system_.refresh_cpu();
    system_.refresh_memory();
    if (processes_) {
        // A failed process refresh is logged and the sample goes on, since processor, memory and
        // disk figures do not depend on it.
        if (auto done = processes_->refresh_all(); !done)
            log::warn("vd_optimize", "no se pudo leer la lista de procesos: {}", done.error().message);
    }
    // Taken after the readings, so the next interval is counted from their end and is not
    // shortened by the time they took.
    last_refresh_ = std::chrono::steady_clock::now();

    MachineSample s;
    s.cpu_percent = finite_or_zero(system_.cpu_percent());
    s.cpu_cores = system_.cpu_count();
    const platform::MemoryInfo& mem = system_.memory();
    s.mem_total = mem.total;
    s.mem_used = mem.total - mem.available;
    s.swap_total = mem.swap_total;
    s.swap_used = mem.swap_total - mem.swap_free;
    s.process_count = processes_ ? static_cast<std::uint32_t>(processes_->processes().size()) : 0;
    s.uptime_ms = platform::uptime_ms();
    // The machine's disks are its fixed and removable drives (network, optical
    // and RAM drives are no disks), and removable ones are left out.
    for (const platform::DriveSpace& d : platform::drive_spaces(drives_)) {
        if (d.type != platform::DriveType::fixed || d.total == 0) continue;
        s.disks.push_back(ipc::DiskInfo{std::string{d.letter, ':', '\\'}, d.total, d.free});
    }
    return s;
}

TopProcesses ProcessTable::top_memory(std::size_t count) const {
    TopProcesses top;
    std::lock_guard lock(mutex_);
    // Without a reader the result stays empty, as it does before the first sample.
    if (!processes_) return top;
    for (const auto& entry : processes_->processes()) {
        std::string name = platform::display_text(entry.name);
        if (is_protected_process(entry.pid, name, own_pid_)) continue;
        top.emplace_back(std::move(name), entry.memory);
    }
    // Sorting comes before the cut; resizing first would keep the first processes read instead of
    // the largest.
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > count) top.resize(count);
    return top;
}

TopProcesses top_memory_processes(const ProcessTable& table) { return table.top_memory(3); }

}  // namespace vd::optimize
