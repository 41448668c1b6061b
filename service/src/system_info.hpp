#pragma once
// Facts of the live host (processor, memory, uptime) and of the maintained
// installation's drives, as the about page shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/ipc/status_records.hpp"
#include "vd/platform/paths.hpp"

namespace vd::service {

struct MemoryFigures {
    uint64_t total = 0;
    uint64_t available = 0;
};

struct CpuFigures {
    std::optional<std::string> brand;  // of the first processor listed
    uint32_t count = 0;                // logical processors listed
};

struct SystemInfo {
    CpuFigures cpu;
    MemoryFigures memory;
    std::vector<ipc::DriveInfo> drives;
    std::optional<uint64_t> boot_time;
    std::optional<uint64_t> system_uptime_secs;
};

// /proc/meminfo text; kB figures turned into bytes (saturating).
MemoryFigures parse_meminfo(std::string_view text);
// /proc/cpuinfo text.
CpuFigures parse_cpuinfo(std::string_view text);
// The file-system type of the mount that holds `host_path`, from
// /proc/self/mountinfo text (the longest mount point that contains it).
std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view host_path);
// The name Windows would show for a host file-system type ("ntfs3" -> "NTFS").
std::string fs_display_name(std::string_view host_type);
// uname's machine name in the about page's vocabulary.
std::string arch_name(std::string_view machine);

// Total 0 (no medium) gives nothing.
std::optional<ipc::DriveInfo> drive_info_entry(const platform::Drive& drive, std::string_view mountinfo);

// Reads /proc and the drives; blocking work for the pool.
SystemInfo collect_system_info(const platform::DriveMap& drives);

// The host's name, trimmed; nothing when it cannot be read or is empty.
std::optional<std::string> host_name();
// uname's machine, named as the about page names it.
std::string host_arch();

// USERNAME, else USER; refused when empty, "system" in any case, or ending
// in "$". A refused USERNAME does not fall back to USER.
std::optional<std::string> interactive_user_name(const char* username, const char* user);
std::optional<std::string> interactive_user_name();

// Reads a small /proc or /sys file whole; nothing on failure.
std::optional<std::string> read_small_file(const char* path, std::size_t limit = 1 << 20);

}  // namespace vd::service
