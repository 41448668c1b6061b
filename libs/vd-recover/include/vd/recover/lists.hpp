#pragma once
// The sources a recovery scan can be pointed at: the lettered volumes and the
// physical disks. Plain enumerations that change nothing; neither fails (a
// volume or disk that cannot be queried is left out). Both open devices:
// run them as blocking jobs.

#include <vector>

#include "vd/ipc/recover_records.hpp"
#include "vd/platform/devices.hpp"
#include "vd/platform/paths.hpp"

namespace vd::recover {

// Every letter of the drive map or the device map, in letter order. A mapped
// drive: kind from its drive type (network and CD/DVD drives left out), file
// system from its mount, sizes from statvfs of its root (0 and 0 when that
// fails), left out when its root cannot be opened and no device is mapped. A
// letter with only a device: kind "fija", file system from the probe of its
// first sector, total the device's length, free the clusters an NTFS bitmap
// marks free; left out when the device cannot be read. The label is the
// NTFS volume name when the device can be read, empty otherwise.
std::vector<ipc::VolumeDto> list_volumes(const platform::DriveMap& drives, const platform::DeviceMap& devices);

// Disks 0 to 31 that open and report at least one byte.
std::vector<ipc::DiskDto> list_physical_disks(const platform::DeviceMap& devices);

}  // namespace vd::recover
