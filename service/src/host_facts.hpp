#pragma once
// The live host's facts and the maintained installation's drives, as the
// about page shows them; the host readers themselves live in the platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/ipc/status_records.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/system_info.hpp"

namespace vd::service {

struct SystemInfo {
    platform::CpuInfo cpu;
    platform::MemoryInfo memory;
    std::vector<ipc::DriveInfo> drives;
    std::optional<uint64_t> boot_time;
    std::optional<uint64_t> system_uptime_secs;
};

// A drive as the about page lists it; total 0 (no medium) gives nothing.
// `host_fs_type` is the host's name for the drive's file system, if known.
std::optional<ipc::DriveInfo> drive_info_entry(const platform::DriveSpace& space,
                                               std::optional<std::string_view> host_fs_type);

// Reads /proc and the drives; blocking work for the pool.
SystemInfo collect_system_info(const platform::DriveMap& drives);

// USERNAME, else USER (a variable counts when it is set and valid text);
// refused when empty, "system" in any case, or ending
// in "$". A refused USERNAME does not fall back to USER.
std::optional<std::string> interactive_user_name(const char* username, const char* user);
std::optional<std::string> interactive_user_name();

}  // namespace vd::service
