/*
 * Gathers what the about page shows of the machine: processor, memory, drives, boot time and the
 * name of the person using it. collect_system_info reads the host's files once and passes each
 * drive through drive_info_entry, which drops the ones with no medium. A fact that cannot be read
 * leaves its default or stays empty, so one failed source does not lose the others.
 */
#include "host_facts.hpp"

#include <cstdlib>

#include "record_text.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::service {

std::optional<ipc::DriveInfo> drive_info_entry(const platform::DriveSpace& space,
                                               std::optional<std::string_view> host_fs_type) {
    if (space.total == 0) return std::nullopt;
    ipc::DriveInfo info;
    info.mount = std::string(1, space.letter) + ":\\";
    if (host_fs_type) {
        std::string name = platform::fs_display_name(*host_fs_type);
        std::string_view trimmed = platform::trim_white_space(name);
        // A name that is blank once trimmed leaves info.fs at its default.
        if (!trimmed.empty()) info.fs = platform::display_text(trimmed);
    }
    info.total = space.total;
    info.free = space.free;
    info.removable = space.type == platform::DriveType::removable;
    return info;
}

SystemInfo collect_system_info(const platform::DriveMap& drives) {
    SystemInfo info;
    if (auto cpu = platform::read_small_file("/proc/cpuinfo", 8 << 20)) info.cpu = platform::parse_cpuinfo(*cpu);
    // A processor list that is missing or yields no processors still gives a count, taken from the
    // platform instead.
    if (info.cpu.count == 0) info.cpu.count = platform::logical_cpu_count();
    if (auto mem = platform::read_small_file("/proc/meminfo"))
        info.memory = platform::parse_meminfo(*mem).value_or(platform::MemoryInfo{});
    // Read once before the loop and searched again for each drive; an unreadable table becomes an
    // empty text, not a failure.
    std::string mountinfo = platform::read_small_file("/proc/self/mountinfo", 16 << 20).value_or(std::string());
    for (const auto& space : platform::drive_spaces(drives)) {
        const platform::Drive* drive = drives.drive(space.letter);
        auto type = drive ? platform::mount_fs_type(mountinfo, drive->host_root) : std::nullopt;
        if (auto entry = drive_info_entry(space, type)) info.drives.push_back(std::move(*entry));
    }
    if (auto boot = platform::boot_time_secs()) {
        // Both times are set together or not at all; the uptime drops the part below a second, so
        // 5999 ms gives 5.
        info.boot_time = boot;
        info.system_uptime_secs = platform::uptime_ms() / 1000;
    }
    return info;
}

std::optional<std::string> interactive_user_name(const char* username, const char* user) {
    // A variable counts when it is set and holds valid text.
    auto counts = [](const char* v) { return v != nullptr && platform::is_valid_utf8(v); };
    const char* chosen = counts(username) ? username : counts(user) ? user : nullptr;
    if (!chosen) return std::nullopt;
    std::string_view name = platform::trim_white_space(chosen);
    // Trimming comes first, so a name of spaces alone counts as empty and "PC$ " is still refused
    // for its ending.
    if (name.empty() || name.ends_with('$')) return std::nullopt;
    if (name.size() == 6 && platform::lower_text(name) == "system") return std::nullopt;
    return platform::display_text(name);
}

std::optional<std::string> interactive_user_name() {
    return interactive_user_name(std::getenv("USERNAME"), std::getenv("USER"));
}

}  // namespace vd::service
