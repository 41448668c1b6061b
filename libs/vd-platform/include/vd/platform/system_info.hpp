#pragma once
// Facts of the live host (processors, memory, time since boot, name and
// architecture) and the space on each drive of the maintained installation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/platform/paths.hpp"

namespace vd::platform {

struct MemoryInfo {
    std::uint64_t total = 0;      // physical memory, bytes
    std::uint64_t available = 0;  // physical memory that can be had without swapping
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
    friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

// /proc/meminfo text; kB figures in bytes (saturating). Nothing without MemTotal.
// Kernels without MemAvailable give MemFree + Buffers + Cached.
std::optional<MemoryInfo> parse_meminfo(std::string_view text) noexcept;

// Cumulative processor time of the whole machine, from the "cpu " line of
// /proc/stat, in clock ticks.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) noexcept;
// Percent of the machine busy between two readings; 0 when no time passed.
float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) noexcept;

// Logical processors online.
std::uint32_t logical_cpu_count() noexcept;

struct CpuInfo {
    std::optional<std::string> brand;  // of the first processor listed, trimmed
    std::uint32_t count = 0;           // logical processors listed
    friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};
// /proc/cpuinfo text.
CpuInfo parse_cpuinfo(std::string_view text);

// Milliseconds since boot, time suspended included.
std::uint64_t uptime_ms() noexcept;
// Unix time of boot in seconds; nothing when the clocks cannot be read.
std::optional<std::uint64_t> boot_time_secs() noexcept;

// The host's name, trimmed; nothing when it cannot be read or is empty.
std::optional<std::string> host_name();

// Windows' processor-architecture code for uname's machine name (9, x64,
// for anything unknown) and the name Windows tools give each code.
std::uint16_t arch_code(std::string_view machine) noexcept;
std::string_view arch_name(std::uint16_t code) noexcept;
// The live machine's architecture name.
std::string_view host_arch() noexcept;

// A mountinfo field with its octal escapes ("\040" for a space) undone.
std::string unescape_mount(std::string_view field);

// The file-system type of the mount that holds `host_path`, from
// /proc/self/mountinfo text (the longest mount point that contains it).
std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view host_path);
// The name Windows would show for a host file-system type ("ntfs3" -> "NTFS").
std::string fs_display_name(std::string_view host_type);

// Reads a small file (of /proc, /sys, settings) whole; nothing on failure or when it
// holds more than `limit` bytes.
std::optional<std::string> read_small_file(const char* path, std::size_t limit = 1 << 20);

struct DriveSpace {
    char letter = 'C';
    DriveType type = DriveType::fixed;
    std::uint64_t total = 0;  // bytes
    std::uint64_t free = 0;   // bytes available to unprivileged users
    friend bool operator==(const DriveSpace&, const DriveSpace&) = default;
};
// statvfs of each mapped drive's root, in letter order; a drive whose root
// cannot be opened or measured is left out.
std::vector<DriveSpace> drive_spaces(const DriveMap& drives);

// Processor load and memory figures, kept between refreshes so the load is
// measured over the time between two of them. Not thread-safe.
class SystemReader {
public:
    SystemReader();
    void refresh_cpu();
    void refresh_memory();
    // Load between the last two refresh_cpu calls (0 after the first).
    float cpu_percent() const noexcept { return cpu_percent_; }
    std::uint32_t cpu_count() const noexcept { return cpu_count_; }
    const MemoryInfo& memory() const noexcept { return memory_; }

private:
    std::optional<CpuTimes> last_;
    float cpu_percent_ = 0.0f;
    std::uint32_t cpu_count_ = 1;
    MemoryInfo memory_;
};

}  // namespace vd::platform
