#pragma once
// Raw access to the volumes and physical disks of the maintained machine.
// A volume letter and a disk number each stand for a block device or an
// image file on the host: derived from the mounts behind the drive map
// (the device mounted at or above a drive's root folder, and the whole disk
// holding it), overridden entry by entry by VELDRIN_DEVICES
// ("E=/srv/images/usb.img,1=/srv/images/disk.img": a letter maps a volume, a
// number 0 to 31 a physical disk).
//
// Nothing here writes: every descriptor is opened O_RDONLY. Device paths are
// configuration and may be reached through links; an image named by a path
// of the installation is opened descriptor-relatively and never through a
// link, since a user may have written the folders on its way.
//
// Errors of the device calls are errno values, so the caller can tell
// "permission denied" from the rest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/platform/paths.hpp"

namespace vd::platform {

// Physical disks are numbered 0 to 31, as Windows' PhysicalDrive devices are probed.
inline constexpr std::uint32_t max_disk_number = 31;

struct VolumeDevice {
    char letter = 'C';      // upper case
    std::string host_path;  // block device or image file
    friend bool operator==(const VolumeDevice&, const VolumeDevice&) = default;
};

struct DiskDevice {
    std::uint32_t number = 0;
    std::string host_path;
    friend bool operator==(const DiskDevice&, const DiskDevice&) = default;
};

// One line of /proc/self/mountinfo, the fields used here, octal escapes undone.
struct MountEntry {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string mount_point;
    std::string fs_type;
    std::string source;
    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};
// Malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The mount that holds `host_path`: the longest mount point containing it,
// the later line where one over-mounts another; null when none does.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view host_path);

class DeviceMap {
public:
    DeviceMap() = default;

    // "L=/host/path" and "N=/host/path" entries separated by ","; blanks
    // around entries ignored. Errors `invalid_config`: a key that is neither
    // one letter nor a number 0 to 31, a key given twice, a path that is not
    // absolute or holds a NUL or a comma.
    static Result<DeviceMap> parse(std::string_view text);

    // The device behind each mapped drive: the source of the mount that holds
    // the drive's root (the longest mount point), when that is a block device
    // or a regular file; disks are the whole disks holding those block
    // devices, numbered from 0 in drive-letter order of first appearance.
    // `sys_root` is where sysfs is mounted ("/sys"); tests pass a fake tree.
    static DeviceMap derive(const DriveMap& drives, std::string_view mountinfo,
                            const std::string& sys_root = "/sys");

    // The derived map with VELDRIN_DEVICES (when set and not empty) laid over it.
    static Result<DeviceMap> from_env(const DriveMap& drives);

    // Entries of `mapped` replace the ones of this map with the same key.
    void override_with(const DeviceMap& mapped);

    // Letter order and number order.
    std::span<const VolumeDevice> volumes() const noexcept { return volumes_; }
    std::span<const DiskDevice> disks() const noexcept { return disks_; }
    const std::string* volume(char letter) const noexcept;
    const std::string* disk(std::uint32_t number) const noexcept;

private:
    void set_volume(char letter, std::string path);
    void set_disk(std::uint32_t number, std::string path);
    std::vector<VolumeDevice> volumes_;
    std::vector<DiskDevice> disks_;
};

// An opened device or image: the length is fixed at opening.
struct RawDevice {
    unique_fd fd;
    std::uint64_t length = 0;
    std::uint32_t sector_size = 512;  // logical sector size; 512 for files
    bool block_device = false;
};

// Opens a configured device path (O_RDONLY|O_CLOEXEC, links followed) and
// measures it: BLKGETSIZE64 and BLKSSZGET for a block device, the size of a
// regular file. Anything else is refused with ENODEV. Blocks only as long as
// opening the device does.
Result<RawDevice, int> open_raw_device(const std::string& host_path);

// Measures an already opened descriptor the same way (a regular file, a
// memfd or a block device).
Result<RawDevice, int> measure_raw_device(unique_fd fd);

struct ImageOpenError {
    int os_code = 0;          // errno when the open or stat failed
    bool not_a_file = false;  // the path names a folder, a link or another non-file
};
// Opens an image file named by a Windows path of the installation: the folder
// through the drive map (descriptor-relative, no links), the file itself with
// O_NOFOLLOW (O_NONBLOCK while opening, so a FIFO cannot stall the caller),
// matched without regard to case when no exact name exists. A drive that is
// not mapped or a missing folder give ENOENT.
Result<RawDevice, ImageOpenError> open_image_file(const DriveMap& drives, std::string_view win_path);

// Positioned reads until `dest` is full: a read of 0 bytes ends early (end of
// the device), EINTR is retried, any other error is returned at once.
// Returns the bytes read.
Result<std::size_t, int> read_fully_at(int fd, std::uint64_t offset, std::span<std::uint8_t> dest);

}  // namespace vd::platform
