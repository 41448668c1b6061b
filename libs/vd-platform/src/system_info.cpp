#include "vd/platform/system_info.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>

#include "vd/base/unique_fd.hpp"

namespace vd::platform {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    return v;
}

std::uint64_t kb_to_bytes(std::uint64_t kb) noexcept { return kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The start of a /proc file; the figures read here all lie in its first page.
std::string read_head(const char* path, std::size_t limit) {
    std::string text;
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    text.resize(limit);
    std::size_t len = 0;
    while (len < limit) {
        ssize_t n = ::read(fd.get(), text.data() + len, limit - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<std::size_t>(n);
    }
    text.resize(len);
    return text;
}

}  // namespace

std::optional<MemoryInfo> parse_meminfo(std::string_view text) noexcept {
    std::optional<std::uint64_t> total, available, free, buffers, cached, swap_total, swap_free;
    for (std::size_t pos = 0; pos < text.size();) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view key = line.substr(0, colon);
            auto value = parse_u64(line.substr(colon + 1));
            if (key == "MemTotal") total = value;
            else if (key == "MemAvailable") available = value;
            else if (key == "MemFree") free = value;
            else if (key == "Buffers") buffers = value;
            else if (key == "Cached") cached = value;
            else if (key == "SwapTotal") swap_total = value;
            else if (key == "SwapFree") swap_free = value;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (!total) return std::nullopt;
    MemoryInfo info;
    info.total = kb_to_bytes(*total);
    std::uint64_t avail_kb = available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
    info.available = std::min(kb_to_bytes(avail_kb), info.total);
    info.swap_total = kb_to_bytes(swap_total.value_or(0));
    info.swap_free = std::min(kb_to_bytes(swap_free.value_or(0)), info.swap_total);
    return info;
}

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) noexcept {
    if (!proc_stat.starts_with("cpu ")) return std::nullopt;
    std::string_view line = proc_stat.substr(4, proc_stat.find('\n') - 4);
    // user nice system idle iowait irq softirq steal (guest time is already
    // inside user and nice).
    std::uint64_t f[8] = {};
    int got = 0;
    for (; got < 8; ++got) {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) break;
        auto end = line.find(' ');
        auto v = parse_u64(line.substr(0, end));
        if (!v) return std::nullopt;
        f[got] = *v;
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (got < 4) return std::nullopt;
    CpuTimes t;
    const std::uint64_t idle = f[3] + f[4];
    t.busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
    t.total = t.busy + idle;
    return t;
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) noexcept {
    if (after.total <= before.total || after.busy < before.busy) return 0.0f;
    double percent = static_cast<double>(after.busy - before.busy) * 100.0 /
                     static_cast<double>(after.total - before.total);
    if (!std::isfinite(percent)) return 0.0f;
    return static_cast<float>(std::clamp(percent, 0.0, 100.0));
}

std::uint32_t logical_cpu_count() noexcept {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

std::uint64_t uptime_ms() noexcept {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::vector<DriveSpace> drive_spaces(const DriveMap& drives) {
    std::vector<DriveSpace> out;
    for (const Drive& drive : drives.drives()) {
        auto root = drives.open_root(drive.letter);
        if (!root) continue;
        struct statvfs st {};
        if (::fstatvfs(root->get(), &st) != 0) continue;
        const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        out.push_back(DriveSpace{drive.letter, drive.type, saturating_mul(st.f_blocks, unit),
                                 saturating_mul(st.f_bavail, unit)});
    }
    return out;
}

SystemReader::SystemReader() : cpu_count_(logical_cpu_count()) {}

void SystemReader::refresh_cpu() {
    auto now = parse_cpu_times(read_head("/proc/stat", 1024));
    cpu_count_ = logical_cpu_count();
    if (!now) return;
    cpu_percent_ = last_ ? cpu_usage_between(*last_, *now) : 0.0f;
    last_ = now;
}

void SystemReader::refresh_memory() {
    if (auto info = parse_meminfo(read_head("/proc/meminfo", 8192))) memory_ = *info;
}

}  // namespace vd::platform
