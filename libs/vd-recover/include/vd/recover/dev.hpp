#pragma once
// The opened recovery source (a volume, a physical disk or an image file),
// read only, and the one positioned read that everything above uses.
//
// Reads are widened to 4,096-byte boundaries (a multiple of every sector size
// accepted, 512 to 4,096); aligned requests go straight into the caller's
// buffer. A SourceDevice is immutable once opened and may be read by several
// threads at once: every read carries its own position.
//
// Errors: the io kind of RecoverError, with the system's errno.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/unique_fd.hpp"
#include "vd/platform/devices.hpp"
#include "vd/platform/paths.hpp"
#include "vd/recover/error.hpp"

namespace vd::recover {

inline constexpr std::uint64_t read_alignment = 4096;

struct SourceDevice {
    std::string path;       // "\\.\E:", "\\.\PhysicalDrive1", or the image path as given
    std::string host_path;  // what was opened on the host, for diagnostics
    vd::unique_fd handle;
    std::uint64_t length = 0;         // fixed at opening; never 0 for volumes and disks
    std::uint32_t sector_size = 512;  // logical sector size of a block device; 512 for files
};
// Shared by the scan, its stored result, every NTFS volume on it and the
// restore and preview jobs; the descriptor closes with the last holder.
using SharedSource = std::shared_ptr<const SourceDevice>;

// The volume with that letter (either case) through the device map; a letter
// with no device gives ENOENT, a length of 0 ENOMEDIUM.
RecoverResult<SharedSource> open_volume(const platform::DeviceMap& devices, char letter);
// "\\.\PhysicalDrive{n}" through the device map, the same rules as a volume.
RecoverResult<SharedSource> open_physical_drive(const platform::DeviceMap& devices, std::uint32_t number);
// An image file named by a Windows path; a folder, a link or any other
// non-file is refused with bad format "la ruta no es un archivo de imagen".
// An empty file is accepted with length 0.
RecoverResult<SharedSource> open_image(const platform::DriveMap& drives, std::string_view win_path);
// An already opened regular file or memfd (tests, fuzzing), measured by fstat.
RecoverResult<SharedSource> source_from_fd(vd::unique_fd fd, std::string path);

// Reads up to dest.size() bytes at `offset`; fewer means the end of the source
// was reached, 0 that nothing could be read there (nothing is read when the
// offset is at or past the length).
RecoverResult<std::size_t> device_read_at(const SourceDevice& source, std::uint64_t offset,
                                          std::span<std::uint8_t> dest);

// Look-ahead reader of one carving candidate: a cached window of at least
// 256 KiB that starts at the requested offset, never past the area end.
// Belongs to one thread.
class SourceReader {
public:
    SourceReader(SharedSource source, std::uint64_t base, std::uint64_t area_end);
    // Re-aims the reader at another candidate; the cache is dropped.
    void reset(std::uint64_t base, std::uint64_t area_end);
    // The same, with bytes the caller already holds from `base` on (the scan's
    // window): reads that fall inside them are served without a device read.
    // They must stay valid until the next reset.
    void reset(std::uint64_t base, std::uint64_t area_end, std::span<const std::uint8_t> known);

    // Up to `wanted` bytes at base + rel; shorter or empty at the area end or
    // after a read error. Valid until the next call.
    std::span<const std::uint8_t> source_read(std::uint64_t rel, std::size_t wanted);

    std::uint64_t base() const noexcept { return base_; }
    std::uint64_t area_end() const noexcept { return area_end_; }

private:
    // Grows to the largest window asked and is reused: a carving scan re-aims
    // the reader at every candidate.
    std::vector<std::uint8_t> cache_;
    std::size_t lead_ = 0;   // bytes of cache_ before the window (reads start on a page)
    std::size_t valid_ = 0;  // window bytes held after lead_
    std::span<const std::uint8_t> known_;
    SharedSource source_;
    std::uint64_t base_ = 0;
    std::uint64_t area_end_ = 0;
    std::uint64_t window_start_ = 0;  // relative to base_
};

inline constexpr std::size_t source_reader_min_window = 256 * 1024;

}  // namespace vd::recover
