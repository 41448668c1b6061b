/*
 * Builds the lists of drive letters and physical disks offered as recovery sources. Each letter is
 * looked up both as a mounted drive and as a raw device: the mount supplies sizes and file system
 * type, the device supplies the label and stands in when the root cannot be opened. For NTFS
 * devices the label comes from the volume's own record and the free space from its cluster bitmap.
 * Entries that cannot be opened are left out without an error.
 */
#include "vd/recover/lists.hpp"

#include <sys/statvfs.h>

#include <bit>
#include <optional>
#include <string>

#include "le.hpp"
#include "vd/platform/system_info.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/ntfs.hpp"
#include "vd/recover/partitions.hpp"

namespace vd::recover {
namespace {

constexpr std::uint32_t attr_volume_name = 0x60;
constexpr std::uint64_t volume_record = 3;

// No value means the drive type is not offered, and list_volumes then skips the letter.
std::optional<std::string> kind_of(platform::DriveType type) {
    switch (type) {
        case platform::DriveType::fixed: return "fija";
        case platform::DriveType::removable: return "extraíble";
        case platform::DriveType::ramdisk: return "otra";
        case platform::DriveType::network:
        case platform::DriveType::cdrom: return std::nullopt;
    }
    return std::nullopt;
}

// $VOLUME_NAME of record 3, walked with the same bounds as every record.
std::string volume_label(const NtfsVolume& v) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(v.record_size), 0);
    // The fixup has to run before any field is parsed, because NTFS stores check values over the
    // last two bytes of each sector stride in a record.
    if (!read_nonresident(v, v.mft_runs, volume_record * v.record_size, record) || !apply_record_fixup(record))
        return {};
    const std::span<const std::uint8_t> r = record;
    // The used size is read from the record itself, so it is capped at the buffer length.
    const std::size_t used = std::min<std::size_t>(r.size(), le::u32(r, 24));
    std::size_t p = le::u16(r, 20);
    while (p + 16 <= used) {
        const std::uint32_t type = le::u32(r, p);
        const std::size_t a = le::u32(r, p + 4);
        // A length under 16 could stall the walk or stop it from advancing past the header, and
        // one beyond the buffer would leave it.
        if (type == 0xFFFFFFFF || a < 16 || a > r.size() - p) break;
        // Byte 8 is zero for a resident attribute. The 24 bytes hold the resident header,
        // including the value length at 16 and value offset at 20 read below.
        if (type == attr_volume_name && r[p + 8] == 0 && a >= 24) {
            const std::size_t length = le::u32(r, p + 16);
            const std::size_t value = le::u16(r, p + 20);
            // The value must lie inside its own attribute: with a = 48 and value = 24, a length up
            // to 24 is accepted.
            if (le::fits(a, value, length)) return decode_utf16_name(r.subspan(p + value, length));
            break;
        }
        p += a;
    }
    return {};
}

// Counts the set bits as used clusters and multiplies the rest by the cluster size. Clusters
// beyond a short bitmap are not counted as free, and without a bitmap the result is 0.
std::uint64_t free_bytes(const NtfsVolume& v) {
    if (!v.bitmap) return 0;
    const std::vector<std::uint8_t>& bits = *v.bitmap;
    const std::uint64_t clusters = std::min<std::uint64_t>(v.cluster_count, std::uint64_t{bits.size()} * 8);
    std::uint64_t used = 0;
    const std::size_t whole = static_cast<std::size_t>(clusters / 8);
    for (std::size_t i = 0; i < whole; ++i) used += static_cast<std::uint64_t>(std::popcount(bits[i]));
    // Finishes the last partial byte, lowest bit first: for 20 clusters, two bytes are counted
    // whole and clusters 16 to 19 singly.
    for (std::uint64_t c = std::uint64_t{whole} * 8; c < clusters; ++c) used += (bits[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1;
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(clusters - used, v.cluster_size, &out)) return UINT64_MAX;
    return out;
}

struct DeviceFacts {
    std::string fs;
    std::string label;
    std::uint64_t length = 0;
    std::uint64_t free = 0;
};
// The free count needs the whole bitmap; a mounted drive has statvfs for that
// and only wants the label.
std::optional<DeviceFacts> device_facts(const platform::DeviceMap& devices, char letter, bool want_free) {
    if (!devices.volume(letter)) return std::nullopt;
    auto source = open_volume(devices, letter);
    if (!source) return std::nullopt;
    DeviceFacts facts;
    facts.fs = probe_filesystem(**source, 0);
    facts.length = (*source)->length;
    if (facts.fs == "NTFS") {
        // If the NTFS volume does not open, the label stays empty and free stays 0, but the file
        // system name and length are still returned.
        if (auto volume = open_ntfs_volume(*source, 0)) {
            facts.label = volume_label(**volume);
            if (want_free) facts.free = free_bytes(**volume);
        }
    }
    return facts;
}

}  // namespace

std::vector<ipc::VolumeDto> list_volumes(const platform::DriveMap& drives, const platform::DeviceMap& devices) {
    // Read once before the loop and shared by the lookups for all letters.
    const std::string mountinfo = platform::read_small_file("/proc/self/mountinfo", 16 << 20).value_or("");
    std::vector<ipc::VolumeDto> out;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const platform::Drive* drive = drives.drive(letter);
        if (!drive && !devices.volume(letter)) continue;
        ipc::VolumeDto v;
        v.letter = std::string(1, letter);
        if (drive) {
            auto kind = kind_of(drive->type);
            if (!kind) continue;
            v.kind = *kind;
            auto root = drives.open_root(letter);
            // An open root makes the bitmap count unnecessary, so free space is requested from the
            // device only without one.
            std::optional<DeviceFacts> facts = device_facts(devices, letter, !root);
            if (!root && !facts) continue;
            if (root) {
                auto type = platform::mount_fs_type(mountinfo, drive->host_root);
                v.fs = type ? platform::fs_display_name(*type) : (facts ? facts->fs : "");
                struct statvfs st {};
                if (::fstatvfs(root->get(), &st) == 0) {
                    // f_blocks and f_bavail are counted in f_frsize units; f_bsize is the fallback
                    // when that field is zero.
                    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
                    if (__builtin_mul_overflow(std::uint64_t{st.f_blocks}, unit, &v.total)) v.total = UINT64_MAX;
                    if (__builtin_mul_overflow(std::uint64_t{st.f_bavail}, unit, &v.free)) v.free = UINT64_MAX;
                }
            } else {
                v.fs = facts->fs;
                v.total = facts->length;
                v.free = facts->free;
            }
            if (facts) v.label = facts->label;
        } else {
            auto facts = device_facts(devices, letter, true);
            // A letter without a mounted drive is listed only if the probe returned something
            // other than the dash.
            if (!facts || facts->fs == "—") continue;
            v.kind = "fija";
            v.fs = facts->fs;
            v.label = facts->label;
            v.total = facts->length;
            v.free = facts->free;
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<ipc::DiskDto> list_physical_disks(const platform::DeviceMap& devices) {
    std::vector<ipc::DiskDto> out;
    // The upper bound is inclusive, and gaps in the numbering are skipped rather than ending the
    // loop.
    for (std::uint32_t n = 0; n <= platform::max_disk_number; ++n) {
        if (!devices.disk(n)) continue;
        auto source = open_physical_drive(devices, n);
        if (source && (*source)->length >= 1) out.push_back(ipc::DiskDto{n, (*source)->length});
    }
    return out;
}

}  // namespace vd::recover
