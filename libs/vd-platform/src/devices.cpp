/*
 * Works out which host device or image file stands behind each drive letter and disk number, and
 * opens devices and image files for reading. from_env joins two sources: derive matches each
 * drive's host folder to the mount that holds it and looks the device up in sysfs, then the
 * entries parsed from VELDRIN_DEVICES are laid over the result. Both open functions end in
 * measure_raw_device, which finds the length and owns the descriptor, and read_fully_at reads at
 * an offset from such a descriptor.
 */
#include "vd/platform/devices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>

#include "vd/base/text_case.hpp"
#include "vd/platform/system_info.hpp"

namespace vd::platform {
namespace {

// Accepts digits alone: from_chars stops at the x of "8x", and the end check then refuses it.
// Numbers above 4294967295 fail too. out may have been written even when the result is false.
bool parse_u32(std::string_view s, std::uint32_t& out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

// The match must end at a component boundary: "/mnt/win" holds "/mnt/win/a" but not
// "/mnt/windows". The root is handled apart because it already ends in the slash that the last
// test looks for.
bool path_within(std::string_view path, std::string_view mount) {
    if (mount == "/") return !path.empty() && path.front() == '/';
    if (path.substr(0, mount.size()) != mount) return false;
    return path.size() == mount.size() || path[mount.size()] == '/';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

Unexpected<Error> bad_config(std::string_view what) {
    return fail(ErrorCode::invalid_config, fmt::format("VELDRIN_DEVICES no es válido: {}", display_text(what)));
}

// The DEVNAME of a sysfs block-device folder, as a /dev path.
std::optional<std::string> dev_node(const std::string& sys_dir) {
    auto uevent = read_small_file((sys_dir + "/uevent").c_str(), 64 * 1024);
    if (!uevent) return std::nullopt;
    std::string_view text = *uevent;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.starts_with("DEVNAME=") && line.size() > 8) {
            std::string_view name = line.substr(8);
            // The name becomes part of a path, and ".." could lead it out of /dev.
            if (name.find("..") != std::string_view::npos) return std::nullopt;
            return "/dev/" + std::string(name);
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

struct BlockPaths {
    std::string device;
    std::string whole_disk;
};

// The node of block device major:minor and of the whole disk that holds it
// (the device itself when it is not a partition).
std::optional<BlockPaths> block_paths(const std::string& sys_root, std::uint32_t major, std::uint32_t minor) {
    // In sysfs this entry is a link to the device's own folder, so 8:1 may lead to the folder of
    // sda1.
    const std::string dir = fmt::format("{}/dev/block/{}:{}", sys_root, major, minor);
    auto device = dev_node(dir);
    if (!device) return std::nullopt;
    BlockPaths out{*device, *device};
    struct stat st;
    // Only partitions have this file. The link is resolved before "..", so the parent is the
    // folder of the disk, not dev/block. If the parent cannot be read, the partition itself stays
    // as the whole disk.
    if (::stat((dir + "/partition").c_str(), &st) == 0) {
        if (auto parent = dev_node(dir + "/..")) out.whole_disk = *parent;
    }
    return out;
}

}  // namespace

// Example: "36 35 8:1 / /mnt/win rw shared:1 - ext4 /dev/sda1 rw" has its dash at index 7, so the
// type is field 8 and the source field 9. A line that does not fit is skipped and the rest still
// count.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Moves on before the line is examined, so each continue below goes to the next line.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // id parent major:minor root mount-point options [optional...] - type source super
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        while (!rest.empty() && fields.size() < 64) {
            const auto sp = rest.find(' ');
            fields.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        if (fields.size() < 7) continue;
        // The optional fields start at index 6 and may be absent, in which case the dash itself is
        // there.
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // Also covers a line without a dash, where the index has run up to the size.
        if (dash + 2 >= fields.size()) continue;
        const std::string_view dev = fields[2];
        const auto colon = dev.find(':');
        MountEntry e;
        if (colon == std::string_view::npos || !parse_u32(dev.substr(0, colon), e.major) ||
            !parse_u32(dev.substr(colon + 1), e.minor))
            continue;
        // The kernel writes blanks in paths as octal escapes, so fields are decoded only after the
        // split on blanks.
        e.mount_point = unescape_mount(fields[4]);
        e.fs_type = std::string(fields[dash + 1]);
        e.source = unescape_mount(fields[dash + 2]);
        out.push_back(std::move(e));
    }
    return out;
}

// The longest mount point that contains the path wins: for /mnt/win/a, "/mnt/win" beats "/". Null
// when none contains it. The pointer refers into mounts and is valid only while that vector is
// unchanged.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view host_path) {
    const MountEntry* best = nullptr;
    for (const MountEntry& m : mounts) {
        // Later lines over-mount earlier ones at the same point.
        if (path_within(host_path, m.mount_point) && (!best || m.mount_point.size() >= best->mount_point.size()))
            best = &m;
    }
    return best;
}

// Reads entries such as "c=/dev/sda1, 0=/dev/sda", which give volume C and disk 0. Empty entries
// are skipped, so a trailing comma is fine, but a path cannot contain a comma. One bad entry
// refuses the whole text.
Result<DeviceMap> DeviceMap::parse(std::string_view text) {
    DeviceMap map;
    std::vector<std::string> seen;
    while (true) {
        const auto comma = text.find(',');
        std::string_view entry = trim(text.substr(0, comma));
        if (!entry.empty()) {
            // The first equals sign splits the entry, so a path may contain others.
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) return bad_config(entry);
            const std::string_view key = trim(entry.substr(0, eq));
            const std::string_view path = trim(entry.substr(eq + 1));
            if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
                return bad_config(entry);
            std::uint32_t number = 0;
            std::string canonical;
            if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z'))) {
                canonical = std::string(1, ascii_upper(key[0]));
            } else if (parse_u32(key, number) && number <= max_disk_number) {
                canonical = std::to_string(number);
            } else {
                return bad_config(entry);
            }
            // Compared in canonical form, so "c" and "C", or "0" and "00", count as the same key
            // given twice, which is refused.
            if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) return bad_config(entry);
            seen.push_back(canonical);
            if (canonical[0] >= 'A' && canonical[0] <= 'Z')
                map.set_volume(canonical[0], std::string(path));
            else
                map.set_disk(number, std::string(path));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return map;
}

// Drives with no mount or no recognisable device are left out. Disks are numbered by first
// appearance: C on sda2, D on sdb1 and E on sda3 give disk 0 = sda and disk 1 = sdb.
DeviceMap DeviceMap::derive(const DriveMap& drives, std::string_view mountinfo, const std::string& sys_root) {
    const std::vector<MountEntry> mounts = parse_mountinfo(mountinfo);
    DeviceMap map;
    std::vector<std::string> whole_disks;  // in order of first appearance
    for (const Drive& drive : drives.drives()) {
        const MountEntry* best = mount_holding(mounts, drive.host_root);
        if (!best) continue;
        std::optional<BlockPaths> paths;
        if (best->major != 0) {
            paths = block_paths(sys_root, best->major, best->minor);
        } else if (!best->source.empty() && best->source.front() == '/') {
            // Anonymous device numbers (FUSE, btrfs): the source names the device or image.
            struct stat st;
            if (::stat(best->source.c_str(), &st) == 0) {
                if (S_ISBLK(st.st_mode)) {
                    paths = block_paths(sys_root, ::major(st.st_rdev), ::minor(st.st_rdev));
                    // sysfs may not describe the device; its node then serves as both volume and
                    // whole disk.
                    if (!paths) paths = BlockPaths{best->source, best->source};
                } else if (S_ISREG(st.st_mode)) {
                    // An image file backs the volume only. paths stays empty, so no disk number is
                    // given out for it.
                    map.set_volume(drive.letter, best->source);
                }
            }
        }
        if (!paths) continue;
        map.set_volume(drive.letter, paths->device);
        // Partitions of one disk share a single entry. The size test lets the list reach
        // max_disk_number + 1 entries, numbered 0 to max_disk_number.
        if (std::find(whole_disks.begin(), whole_disks.end(), paths->whole_disk) == whole_disks.end() &&
            whole_disks.size() <= max_disk_number)
            whole_disks.push_back(paths->whole_disk);
    }
    for (std::size_t i = 0; i < whole_disks.size(); ++i)
        map.set_disk(static_cast<std::uint32_t>(i), whole_disks[i]);
    return map;
}

// An unreadable mount table leaves the derived part empty and the configured entries still apply.
// An invalid VELDRIN_DEVICES fails the call; an empty one counts as unset.
Result<DeviceMap> DeviceMap::from_env(const DriveMap& drives) {
    DeviceMap map;
    if (auto mountinfo = read_small_file("/proc/self/mountinfo", 16 << 20))
        map = derive(drives, *mountinfo);
    const char* text = std::getenv("VELDRIN_DEVICES");
    if (text && *text) {
        const DeviceMap mapped = VD_TRY(parse(text));
        map.override_with(mapped);
    }
    return map;
}

// Replaces or adds entries one by one; those that mapped does not name stay as they were.
void DeviceMap::override_with(const DeviceMap& mapped) {
    for (const VolumeDevice& v : mapped.volumes_) set_volume(v.letter, v.host_path);
    for (const DiskDevice& d : mapped.disks_) set_disk(d.number, d.host_path);
}

// Only the letter asked for is upper-cased, so stored letters must be upper case to be found. The
// pointer is valid until the map next changes.
const std::string* DeviceMap::volume(char letter) const noexcept {
    letter = ascii_upper(letter);
    for (const VolumeDevice& v : volumes_)
        if (v.letter == letter) return &v.host_path;
    return nullptr;
}

const std::string* DeviceMap::disk(std::uint32_t number) const noexcept {
    for (const DiskDevice& d : disks_)
        if (d.number == number) return &d.host_path;
    return nullptr;
}

// Keeps the vector sorted by letter with one entry per letter, which lower_bound depends on; a
// second path for a letter replaces the first.
void DeviceMap::set_volume(char letter, std::string path) {
    auto it = std::lower_bound(volumes_.begin(), volumes_.end(), letter,
                               [](const VolumeDevice& v, char l) { return v.letter < l; });
    if (it != volumes_.end() && it->letter == letter)
        it->host_path = std::move(path);
    else
        volumes_.insert(it, VolumeDevice{letter, std::move(path)});
}

void DeviceMap::set_disk(std::uint32_t number, std::string path) {
    auto it = std::lower_bound(disks_.begin(), disks_.end(), number,
                               [](const DiskDevice& d, std::uint32_t n) { return d.number < n; });
    if (it != disks_.end() && it->number == number)
        it->host_path = std::move(path);
    else
        disks_.insert(it, DiskDevice{number, std::move(path)});
}

// Takes over the descriptor and closes it on failure. The error is a plain errno value, ENODEV for
// anything but a block device or a regular file.
Result<RawDevice, int> measure_raw_device(unique_fd fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    RawDevice out;
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t length = 0;
        // fstat reports no size for a block device, so the kernel is asked for its length in
        // bytes.
        if (::ioctl(fd.get(), BLKGETSIZE64, &length) != 0) return fail(errno);
        int sector = 0;
        // If the query fails, the sector size keeps the default of RawDevice.
        if (::ioctl(fd.get(), BLKSSZGET, &sector) == 0 && sector > 0) out.sector_size = static_cast<std::uint32_t>(sector);
        out.length = length;
        out.block_device = true;
    } else if (S_ISREG(st.st_mode)) {
        out.length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    } else {
        return fail(ENODEV);
    }
    out.fd = std::move(fd);
    return out;
}

Result<RawDevice, int> open_raw_device(const std::string& host_path) {
    // The C string handed to open would end at an embedded NUL and name another file.
    if (host_path.find('\0') != std::string::npos) return fail(EINVAL);
    // O_NONBLOCK while opening: a FIFO configured by mistake must not stall the caller.
    unique_fd fd{::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (!fd) return fail(errno);
    auto measured = measure_raw_device(std::move(fd));
    if (!measured) return measured;
    // The flag was needed only for the open itself; by now the descriptor is known to be a block
    // device or a regular file.
    const int flags = ::fcntl(measured->fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(measured->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return measured;
}

namespace {

// The host spelling of `name` in the folder: exact, else the first entry equal
// to it without regard to case.
std::optional<std::string> find_entry(int dir_fd, std::string_view name) {
    struct stat st;
    const std::string exact(name);
    // Links are not followed, so a dangling link also counts as an existing entry.
    if (::fstatat(dir_fd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
    // closedir closes the descriptor it was given, and dir_fd belongs to the caller. The duplicate
    // shares its read position with dir_fd, hence the rewind before the loop.
    const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup_fd), ::closedir);
    if (!dir) {
        ::close(dup_fd);
        return std::nullopt;
    }
    ::rewinddir(dir.get());
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (same_windows_name(entry, name)) return std::string(entry);
    }
    return std::nullopt;
}

}  // namespace

// The error pairs an errno value with a flag. The flag is true for a drive root, a link, or
// something opened that is not a regular file, and false for the other failures.
Result<RawDevice, ImageOpenError> open_image_file(const DriveMap& drives, std::string_view win_path) {
    auto parsed = parse_win_path(win_path);
    if (!parsed) return fail(ImageOpenError{ENOENT, false});
    if (parsed->components.empty()) return fail(ImageOpenError{EISDIR, true});
    const std::string_view name = parsed->components.back();
    // The parent folder is opened through the drive map and the last name is looked up here, so
    // that a link in that place can be refused.
    WinPath parent = *parsed;
    parent.components.pop_back();
    auto dir = drives.open_dir(format_win_path(parent));
    if (!dir) return fail(ImageOpenError{dir.error().code == ErrorCode::io_error ? EIO : ENOENT, false});
    const auto host_name = find_entry(dir->get(), name);
    if (!host_name) return fail(ImageOpenError{ENOENT, false});
    unique_fd fd{::openat(dir->get(), host_name->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
    if (!fd) {
        const int err = errno;
        // O_NOFOLLOW on a link gives ELOOP; a link is refused like a folder.
        return fail(ImageOpenError{err, err == ELOOP});
    }
    // Asked of the open descriptor, so the answer is about the very file that will be read.
    // measure_raw_device would accept a block device, which is why the type is tested first.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(ImageOpenError{errno, false});
    if (!S_ISREG(st.st_mode)) return fail(ImageOpenError{S_ISDIR(st.st_mode) ? EISDIR : ENODEV, true});
    auto measured = measure_raw_device(std::move(fd));
    if (!measured) return fail(ImageOpenError{measured.error(), false});
    const int flags = ::fcntl(measured->fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(measured->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::move(*measured);
}

// Returns fewer bytes than asked for when the data ends first; that is not an error. A failed read
// returns its errno and drops the count so far.
Result<std::size_t, int> read_fully_at(int fd, std::uint64_t offset, std::span<std::uint8_t> dest) {
    std::size_t done = 0;
    while (done < dest.size()) {
        const std::uint64_t pos = offset + done;
        // The first test catches a sum that wrapped around, the second an offset that off_t cannot
        // hold.
        if (pos < offset || pos > static_cast<std::uint64_t>(LLONG_MAX)) break;  // beyond any device
        // One pread moves at most about 2 GiB on Linux, so large reads go in steps: 2.5 GiB takes
        // 1, 1 and 0.5.
        const std::size_t want = std::min<std::size_t>(dest.size() - done, 1u << 30);
        const ssize_t n = ::pread(fd, dest.data() + done, want, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace vd::platform
