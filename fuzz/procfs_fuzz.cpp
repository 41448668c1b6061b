// A process's name is chosen by its owner and lands inside /proc/<pid>/stat,
// so the readers of /proc text face outside input.
#include "vd/platform/processes.hpp"
#include "vd/platform/system_info.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vd::platform::parse_proc_stat(text);
    (void)vd::platform::parse_status_owner(text);
    (void)vd::platform::parse_meminfo(text);
    (void)vd::platform::parse_cpuinfo(text);
    // Mount points are named by whoever mounts them.
    (void)vd::platform::mount_fs_type(text, "/mnt/a b");
    return 0;
}
