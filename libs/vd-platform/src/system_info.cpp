/*
 * Turns kernel figures from /proc, sysconf, uname, statvfs and the clocks into memory, processor,
 * uptime, architecture and drive-space values. The parse functions work on text passed in and open
 * no files, so reading and parsing stay apart; a value that cannot be had becomes nullopt, zero, a
 * default or a left-out row. SystemReader joins the two halves and keeps state between refreshes:
 * processor load exists only as the difference of two /proc/stat samples, so refresh_cpu must
 * succeed twice before it gives a real percentage.
 */
#include "vd/platform/system_info.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>

#include "vd/base/unique_fd.hpp"
#include "vd/platform/devices.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/base/saturating.hpp"

namespace vd::platform {

namespace {

// Parsing ends at the first character that is not a digit, so " 16384 kB" gives 16384. No digits,
// a sign or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data()) return std::nullopt;
    return v;
}

std::uint64_t kb_to_bytes(std::uint64_t kb) noexcept { return saturating_mul(kb, 1024); }


// The start of a /proc file whose figures lie in its first page (the rest of
// /proc/stat grows with the number of processors).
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

// The views point into text, which must outlive them. Blank lines are kept, but a final newline
// adds no empty line after it.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<std::string> cleaned(std::string_view text) {
    std::string_view t = trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return display_text(t);
}

std::uint64_t clock_ms(clockid_t clock) noexcept {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace

std::string unescape_mount(std::string_view s) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The kernel writes space, tab, newline and backslash in mount tables as three octal
        // digits: \040 is 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits
        // after it is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}


// Reads to end of file, since /proc files report a size of 0 in stat. Text longer than limit gives
// nullopt, not a cut-off prefix that would parse as if complete; exactly limit bytes still pass.
std::optional<std::string> read_small_file(const char* path, std::size_t limit) {
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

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
    // Kernels without MemAvailable get an estimate from the parts: free 100, buffers 20 and cached
    // 30 give 150 kB, thus 153600 bytes.
    std::uint64_t avail_kb = available ? *available : saturating_add(saturating_add(free.value_or(0), buffers.value_or(0)), cached.value_or(0));
    // Capped at total, so subtracting available from total cannot wrap around.
    info.available = std::min(kb_to_bytes(avail_kb), info.total);
    info.swap_total = kb_to_bytes(swap_total.value_or(0));
    info.swap_free = std::min(kb_to_bytes(swap_free.value_or(0)), info.swap_total);
    return info;
}

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) noexcept {
    // The space after "cpu" picks the line summed over all processors, not "cpu0".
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
    // The idle figure is the fourth field, so a shorter line is useless; later fields absent from
    // the line stay 0.
    if (got < 4) return std::nullopt;
    CpuTimes t;
    // Waiting for I/O counts as idle. "cpu 10 0 5 80 5 0 0 0" gives busy 15 and total 100.
    const std::uint64_t idle = f[3] + f[4];
    t.busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
    t.total = t.busy + idle;
    return t;
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) noexcept {
    // Counters that stood still or went back would divide by zero or wrap the unsigned
    // differences. From busy 15 of 100 to busy 40 of 200 the result is 25 * 100 / 100 = 25
    // percent.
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

CpuInfo parse_cpuinfo(std::string_view text) {
    CpuInfo c;
    for (auto line : lines_of(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim_white_space(line.substr(0, colon));
        // Each "processor" line counts as one logical processor; the brand comes from the first
        // model line that is not blank.
        if (key == "processor") {
            ++c.count;
        } else if (!c.brand && (key == "model name" || key == "cpu model")) {
            c.brand = cleaned(line.substr(colon + 1));
        }
    }
    return c;
}

std::uint64_t uptime_ms() noexcept { return clock_ms(CLOCK_BOOTTIME); }

std::optional<std::uint64_t> boot_time_secs() noexcept {
    // The boot clock counts suspended time too, as the tick count does.
    const std::uint64_t now = clock_ms(CLOCK_REALTIME);
    const std::uint64_t up = clock_ms(CLOCK_BOOTTIME);
    // With the clock at 90,000,000 ms and 5,000,000 ms of uptime, boot was at second 85,000. A
    // clock that lies behind the uptime gives 0, which is reported as unknown.
    const std::uint64_t boot = now >= up ? (now - up) / 1000 : 0;
    if (boot == 0) return std::nullopt;
    return boot;
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so a name cut at the limit is still terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return cleaned(buf);
}

std::uint16_t arch_code(std::string_view m) noexcept {
    if (m == "x86_64" || m == "amd64") return 9;
    // The exact 64-bit names must come before the "arm" prefix test, which "arm64" would also
    // pass.
    if (m == "aarch64" || m == "arm64" || m == "aarch64_be") return 12;
    if (m == "x86" || (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86")) return 0;
    if (m.starts_with("arm")) return 5;
    if (m == "ia64") return 6;
    if (m.starts_with("mips")) return 1;
    if (m.starts_with("ppc") || m.starts_with("powerpc")) return 3;
    if (m.starts_with("alpha")) return 2;
    return 9;
}

std::string_view arch_name(std::uint16_t code) noexcept {
    switch (code) {
        case 0: return "x86";
        case 1: return "mips";
        case 2: return "alpha";
        case 3: return "powerpc";
        case 5:
        case 13: return "arm";
        case 6: return "ia64";
        case 7: return "alpha64";
        case 10:
        case 14: return "ia32";
        case 12: return "arm64";
        default: return "x86_64";
    }
}

std::string_view host_arch() noexcept {
    struct utsname u {};
    return arch_name(::uname(&u) == 0 ? arch_code(u.machine) : arch_code(""));
}

std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view host_path) {
    const auto mounts = parse_mountinfo(mountinfo);
    const MountEntry* mount = mount_holding(mounts, host_path);
    if (!mount) return std::nullopt;
    // The type is returned as a string of its own, because mount points into a list that ends with
    // this call.
    return mount->fs_type;
}

std::string fs_display_name(std::string_view t) {
    if (t == "ntfs" || t == "ntfs3" || t == "fuseblk") return "NTFS";
    if (t == "vfat" || t == "msdos") return "FAT32";
    if (t == "exfat") return "exFAT";
    if (t == "udf") return "UDF";
    if (t == "iso9660") return "CDFS";
    return std::string(t);
}

std::vector<DriveSpace> drive_spaces(const DriveMap& drives) {
    std::vector<DriveSpace> out;
    for (const Drive& drive : drives.drives()) {
        auto root = drives.open_root(drive.letter);
        // A drive whose root cannot be opened or measured is left out, so the result may be
        // shorter than the drive list.
        if (!root) continue;
        struct statvfs st {};
        if (::fstatvfs(root->get(), &st) != 0) continue;
        // Block counts are in f_frsize units; f_bsize steps in only when that is 0. 1000 blocks of
        // 4096 give 4096000 bytes. f_bavail leaves out the blocks reserved for root.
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
    // A failed sample leaves last_ and the percentage alone, so the next good one is measured over
    // the longer span.
    if (!now) return;
    cpu_percent_ = last_ ? cpu_usage_between(*last_, *now) : 0.0f;
    last_ = now;
}

// If reading or parsing fails, the figures of the last good refresh stay in memory_.
void SystemReader::refresh_memory() {
    if (auto text = read_small_file("/proc/meminfo"))
        if (auto info = parse_meminfo(*text)) memory_ = *info;
}

}  // namespace vd::platform
