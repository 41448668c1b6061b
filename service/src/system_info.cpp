/*
 * Gathers host facts by reading /proc text and asking the system, with the parsing kept in
 * functions that take plain text and so run without a live host. collect_system_info() ties them
 * together: it reads each file through read_small_file(), parses it, then passes one mountinfo
 * text to drive_info_entry() for every drive. A source that cannot be read leaves its figures at
 * zero or absent and does not stop the rest. No state is shared between calls.
 */
#include "system_info.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "text.hpp"
#include "vd/base/unique_fd.hpp"

namespace vd::service {

namespace {

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two, while "a\n\nb" gives three.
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

// Parsing stops at the first character that is not a digit, so trailing text is ignored; no
// leading digit, or a value beyond 64 bits, gives nothing.
std::optional<uint64_t> parse_u64(std::string_view s) {
    s = trim_ascii(s);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || s.empty()) return std::nullopt;
    return v;
}

// The limit is tested before multiplying, since the product would wrap: 16 gives 16384, and
// anything above UINT64_MAX / 1024 gives UINT64_MAX.
uint64_t kb_to_bytes(uint64_t kb) { return kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024; }

std::optional<std::string> cleaned(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (t.empty()) return std::nullopt;
    return platform::display_text(t);
}

// Octal escapes of mountinfo ("\040" for a space) undone.
std::string unescape_mount(std::string_view s) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() &&
            octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            // For "\040" this is 0*64 + 4*8 + 0 = 32, a space. The index then moves by 3 here and
            // by 1 in the loop, past the whole escape.
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

bool path_within(std::string_view path, std::string_view mount) {
    if (mount == "/") return true;
    if (path.substr(0, mount.size()) != mount) return false;
    // A bare prefix is not enough: "/mnt/cd" starts with "/mnt/c" but is not inside it, so the
    // path must end there or go on with a slash.
    return path.size() == mount.size() || path[mount.size()] == '/';
}

// Milliseconds of whichever clock is asked for, not just a monotonic one: 5 s and 250000000 ns
// give 5250. A failed read gives 0.
uint64_t monotonic_ms(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

std::optional<std::string> read_small_file(const char* path, std::size_t limit) {
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[8192];
    // Reads on until end of file because one read may return only part of it, and /proc files do
    // not report a usable size beforehand.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        // A file over the limit is refused whole, so a parser never sees text cut in the middle of
        // a line; exactly `limit` bytes still pass.
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

MemoryFigures parse_meminfo(std::string_view text) {
    MemoryFigures m;
    for (auto line : lines_of(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view rest = trim_ascii(line.substr(colon + 1));
        // The line is trimmed first so that the unit is at the very end; parse_u64() trims the
        // space left before it. "16384000 kB" becomes 16777216000 bytes.
        if (rest.ends_with("kB")) rest.remove_suffix(2);
        auto value = parse_u64(rest);
        if (!value) continue;
        if (key == "MemTotal") m.total = kb_to_bytes(*value);
        else if (key == "MemAvailable") m.available = kb_to_bytes(*value);
    }
    return m;
}

CpuFigures parse_cpuinfo(std::string_view text) {
    CpuFigures c;
    for (auto line : lines_of(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim_ascii(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        if (key == "processor") {
            // Each "processor" line counts one logical processor. A text without any leaves 0,
            // which makes collect_system_info() ask sysconf instead.
            ++c.count;
        } else if (!c.brand && (key == "model name" || key == "cpu model")) {
            // A blank name leaves the brand unset, so a later processor's line can still supply
            // it.
            c.brand = cleaned(value);
        }
    }
    return c;
}

std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view host_path) {
    std::optional<std::string> best_type;
    std::size_t best_len = 0;
    for (auto line : lines_of(mountinfo)) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        while (!rest.empty()) {
            auto sp = rest.find(' ');
            fields.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        // Six fields come before the optional ones, so the separator is at index 6 at the
        // earliest. In "36 35 98:0 / /mnt/c rw shared:1 - ntfs3 /dev/sda1 rw" it is at 7 and the
        // type at 8.
        if (fields.size() < 7) continue;
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 1 >= fields.size()) continue;
        // Unescaped after the split on spaces; doing it earlier would break a mount point that
        // contains one into two fields.
        std::string mount = unescape_mount(fields[4]);
        if (!path_within(host_path, mount)) continue;
        // Later lines over-mount earlier ones at the same point.
        if (mount.size() >= best_len) {
            best_len = mount.size();
            best_type = std::string(fields[dash + 1]);
        }
    }
    return best_type;
}

std::string fs_display_name(std::string_view t) {
    // "fuseblk" is the type ntfs-3g mounts show, hence NTFS. Types not listed here, such as ext4,
    // keep their host name.
    if (t == "ntfs" || t == "ntfs3" || t == "fuseblk") return "NTFS";
    if (t == "vfat" || t == "msdos") return "FAT32";
    if (t == "exfat") return "exFAT";
    if (t == "udf") return "UDF";
    if (t == "iso9660") return "CDFS";
    return std::string(t);
}

std::string arch_name(std::string_view m) {
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "x86";
    // Must come before the "arm" prefix test, which would otherwise turn "arm64" into "arm".
    if (m == "aarch64" || m == "arm64" || m == "aarch64_be") return "arm64";
    if (m.starts_with("arm")) return "arm";
    if (m == "ia64") return "ia64";
    if (m.starts_with("mips")) return "mips";
    if (m.starts_with("ppc") || m.starts_with("powerpc")) return "powerpc";
    if (m == "alpha") return "alpha";
    // Also the answer for unknown machines and for the empty name host_arch() passes when uname
    // fails.
    return "x86_64";
}

std::optional<ipc::DriveInfo> drive_info_entry(const platform::Drive& drive, std::string_view mountinfo) {
    struct statvfs st{};
    if (::statvfs(drive.host_root.c_str(), &st) != 0) return std::nullopt;
    // Products that do not fit in 64 bits saturate instead of wrapping to a small size.
    auto mul = [](uint64_t a, uint64_t b) {
        uint64_t r;
        return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
    };
    uint64_t total = mul(st.f_blocks, st.f_frsize);
    if (total == 0) return std::nullopt;
    ipc::DriveInfo info;
    info.mount = std::string(1, drive.letter) + ":\\";
    if (auto type = mount_fs_type(mountinfo, drive.host_root)) info.fs = cleaned(fs_display_name(*type));
    info.total = total;
    // Uses the blocks open to unprivileged users, so space reserved for root is not shown as free.
    info.free = mul(st.f_bavail, st.f_frsize);
    info.removable = drive.type == platform::DriveType::removable;
    return info;
}

SystemInfo collect_system_info(const platform::DriveMap& drives) {
    SystemInfo info;
    if (auto cpu = read_small_file("/proc/cpuinfo", 8 << 20)) info.cpu = parse_cpuinfo(*cpu);
    if (info.cpu.count == 0) {
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (n > 0) info.cpu.count = static_cast<uint32_t>(n);
    }
    if (auto mem = read_small_file("/proc/meminfo")) info.memory = parse_meminfo(*mem);
    // Without this text the drives are still listed, only with no file-system type.
    std::string mountinfo = read_small_file("/proc/self/mountinfo", 16 << 20).value_or(std::string());
    for (const auto& drive : drives.drives()) {
        if (auto entry = drive_info_entry(drive, mountinfo)) info.drives.push_back(std::move(*entry));
    }
    // The boot clock counts suspended time too, as the tick count does.
    uint64_t now_ms = monotonic_ms(CLOCK_REALTIME);
    uint64_t up_ms = monotonic_ms(CLOCK_BOOTTIME);
    // Boot time is the wall clock less the uptime: 1700000000000 ms less 3600000 ms gives
    // 1699996400 s. A wall clock behind the uptime gives 0, and both fields stay unset.
    uint64_t boot = now_ms >= up_ms ? (now_ms - up_ms) / 1000 : 0;
    if (boot != 0) {
        info.boot_time = boot;
        info.system_uptime_secs = monotonic_ms(CLOCK_BOOTTIME) / 1000;
    }
    return info;
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is held back, so the name is terminated even if it fills
    // the rest.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return cleaned(buf);
}

std::string host_arch() {
    struct utsname u{};
    if (::uname(&u) != 0) return arch_name("");
    return arch_name(u.machine);
}

std::optional<std::string> interactive_user_name(const char* username, const char* user) {
    const char* chosen = username ? username : user;
    if (!chosen) return std::nullopt;
    std::string_view name = trim_unicode(chosen);
    if (name.empty() || name.ends_with('$')) return std::nullopt;
    // The length is tested first, so only six-byte names are lowered and compared: "SYSTEM" is
    // refused, "systems" is kept.
    if (name.size() == 6 && to_lower_unicode(name) == "system") return std::nullopt;
    return platform::display_text(name);
}

std::optional<std::string> interactive_user_name() {
    return interactive_user_name(std::getenv("USERNAME"), std::getenv("USER"));
}

}  // namespace vd::service
