/*
 * Builds the partition list of a disk or image, and opens an NTFS volume with its backup boot
 * sector when asked to. The table reader takes sector 0, goes through the four MBR slots and any
 * chain of logical partitions, and turns to GPT when the boot signature is missing or a protective
 * entry is present. Accepted entries are appended to one output vector, each with its file system
 * probed from its first 512 bytes. Entries that are empty or end past the source are dropped
 * without an error.
 */
#include "vd/recover/partitions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "le.hpp"

namespace vd::recover {
namespace {

constexpr std::uint64_t mbr_sector = 512;
constexpr std::uint8_t type_gpt_protective = 0xEE;
// These limits are checked before the entry table is allocated, so a damaged header can ask for at
// most 256 * 1024 bytes, or 256 KiB.
constexpr std::uint32_t max_gpt_entries = 256;
constexpr std::uint32_t min_gpt_entry_size = 128;
constexpr std::uint32_t max_gpt_entry_size = 1024;
constexpr std::size_t gpt_header_read = 92;
// The name starts at byte 56 and 36 units take 72 bytes, so it ends at 128, the smallest entry
// size accepted. Raising this without raising that minimum would read past an entry.
constexpr std::size_t gpt_name_units = 36;

bool is_extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool has_boot_signature(std::span<const std::uint8_t> sector) {
    return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

struct MbrEntry {
    std::uint8_t type;
    std::uint32_t first;
    std::uint32_t count;
};
// The slot must be 0 to 3 and the sector a full 512 bytes, as nothing is checked here. Slot 3
// starts at 494 and its last field ends at 510, just before the signature.
MbrEntry mbr_entry(std::span<const std::uint8_t> sector, int slot) {
    const std::size_t at = 446 + 16 * static_cast<std::size_t>(slot);
    return {sector[at + 4], le::u32(sector, at + 8), le::u32(sector, at + 12)};
}

// The entry as a listed partition, or nothing when it is empty or reaches
// past the source. `base` is the sector the entry's first sector counts from.
bool add_mbr_partition(const SourceDevice& source, std::uint64_t base, const MbrEntry& e, std::string name,
                       std::vector<ipc::PartitionDto>& out) {
    if (e.count == 0) return false;
    const std::uint64_t first = base + e.first;  // below 2^34: no overflow
    if ((first + e.count) * mbr_sector > source.length) return false;
    ipc::PartitionDto p;
    p.offset = first * mbr_sector;
    p.size = std::uint64_t{e.count} * mbr_sector;
    p.fs = probe_filesystem(source, p.offset);
    p.in_table = true;
    p.from_backup = false;
    p.name = std::move(name);
    out.push_back(std::move(p));
    return true;
}

// The logical partitions of an extended partition: a chain of boot records,
// each holding one partition (relative to itself) and the next link (relative
// to the extended partition's start). The chain is bounded and never revisits
// a record, so a damaged or looping chain ends instead of running forever.
void walk_extended(const SourceDevice& source, std::uint64_t ext_first, std::uint64_t ext_count, int& logical_number,
                   std::vector<ipc::PartitionDto>& out) {
    std::vector<std::uint64_t> visited;
    std::uint64_t ebr = ext_first;
    std::array<std::uint8_t, 512> sector{};
    while (visited.size() < max_logical_partitions) {
        // This test must come before the push below, or each record would match itself and the
        // walk would end at once.
        if (std::find(visited.begin(), visited.end(), ebr) != visited.end()) break;
        visited.push_back(ebr);
        if (ebr >= ext_first + ext_count) break;  // a link outside the container
        sector.fill(0);
        auto got = device_read_at(source, ebr * mbr_sector, sector);
        if (!got || *got < sector.size() || !has_boot_signature(sector)) break;
        const MbrEntry part = mbr_entry(sector, 0);
        if (part.type != 0 && !is_extended(part.type)) {
            // The number moves on only when the partition was listed, so rejected entries leave no
            // gaps in the logical numbering.
            if (add_mbr_partition(source, ebr, part, fmt::format("Partición {}", logical_number), out)) ++logical_number;
        }
        const MbrEntry next = mbr_entry(sector, 1);
        if (!is_extended(next.type) || next.count == 0) break;
        // Links count from the container, not from the current record. With the container at 2048
        // and a link of 1000, the next record is sector 3048, and a partition at 63 inside it
        // starts at sector 3111.
        ebr = ext_first + next.first;
    }
}

// One GPT try with sector size `s`; false when no valid GPT is there.
bool read_gpt(const SourceDevice& source, std::uint64_t s, std::vector<ipc::PartitionDto>& out) {
    std::array<std::uint8_t, gpt_header_read> header{};
    // The header sits in the second sector, so its byte offset equals the sector size being tried.
    auto got = device_read_at(source, s, header);
    if (!got || *got < header.size() || std::memcmp(header.data(), "EFI PART", 8) != 0) return false;
    const std::uint64_t entries_lba = le::u64(header, 72);
    const std::uint32_t count = le::u32(header, 80);
    const std::uint32_t entry_size = le::u32(header, 84);
    if (count < 1 || count > max_gpt_entries || entry_size < min_gpt_entry_size || entry_size > max_gpt_entry_size)
        return false;
    std::uint64_t entries_at = 0;
    // The table's sector number is an unchecked 64-bit value from the disk, so the product could
    // wrap to a wrong but readable offset.
    if (__builtin_mul_overflow(entries_lba, s, &entries_at)) return false;
    std::vector<std::uint8_t> table(std::size_t{count} * entry_size, 0);
    auto table_got = device_read_at(source, entries_at, table);
    if (!table_got || *table_got < table.size()) return false;
    // Counting from 1 ties the fallback name to the table slot: an unused slot still uses up its
    // number.
    for (std::uint32_t j = 1; j <= count; ++j) {
        const std::span<const std::uint8_t> e = std::span<const std::uint8_t>(table).subspan(std::size_t{j - 1} * entry_size, entry_size);
        // The first 16 bytes are the partition type GUID, and all zeros marks an unused entry.
        if (std::all_of(e.begin(), e.begin() + 16, [](std::uint8_t b) { return b == 0; })) continue;
        const std::uint64_t first = le::u64(e, 32);
        const std::uint64_t last = le::u64(e, 40);
        if (first > last) continue;
        std::uint64_t end = 0;
        // The last sector is inclusive, so the end is (last + 1) * s. For sectors 2048 to 4095 of
        // 512 bytes, the end is 2097152 and both offset and size are 1048576. As first is not
        // above last, this check also keeps the products below from overflowing.
        if (__builtin_add_overflow(last, 1, &end) || __builtin_mul_overflow(end, s, &end) || end > source.length) continue;
        std::size_t units = 0;
        while (units < gpt_name_units && le::u16(e, 56 + 2 * units) != 0) ++units;
        ipc::PartitionDto p;
        p.name = decode_utf16_name(e.subspan(56, 2 * units));
        if (p.name.empty()) p.name = fmt::format("Partición {}", j);
        p.offset = first * s;
        p.size = (last - first + 1) * s;
        p.fs = probe_filesystem(source, p.offset);
        p.in_table = true;
        p.from_backup = false;
        out.push_back(std::move(p));
    }
    // A valid header counts as success even if no entry was listed, which stops the caller from
    // trying the other sector size.
    return true;
}

}  // namespace

std::string probe_filesystem(const SourceDevice& source, std::uint64_t offset) {
    std::array<std::uint8_t, 512> s{};
    auto got = device_read_at(source, offset, s);
    // The dash means the sector could not be read in full; a readable sector that matches nothing
    // gives "desconocido" instead.
    if (!got || *got < s.size()) return "—";
    if (std::memcmp(s.data() + 3, "EXFAT   ", 8) == 0) return "exFAT";
    if (check_ntfs_boot_sector(s)) return "NTFS";
    if (std::memcmp(s.data() + 82, "FAT32   ", 8) == 0) return "FAT32";
    if (std::memcmp(s.data() + 54, "FAT", 3) == 0) return "FAT16";
    return "desconocido";
}

RecoverResult<std::vector<ipc::PartitionDto>> read_partition_table(const SourceDevice& source) {
    std::array<std::uint8_t, 512> mbr{};
    // Only a failed or short read of sector 0 is reported as an error. A disk without a usable
    // table gives an empty list.
    const std::size_t got = VD_TRY(device_read_at(source, 0, mbr));
    if (got < mbr.size()) return vd::fail(RecoverError::bad_format("lectura incompleta en 0"));
    std::vector<ipc::PartitionDto> out;
    const bool has_mbr = has_boot_signature(mbr);
    bool protective = false;
    if (has_mbr) {
        // Numbers 1 to 4 belong to the primary slots. The counter is passed by reference, so a
        // second extended partition carries on where the first stopped.
        int logical_number = 5;
        for (int k = 0; k < 4; ++k) {
            const MbrEntry e = mbr_entry(mbr, k);
            if (e.type == 0) continue;
            if (e.type == type_gpt_protective) {
                // The loop goes on, so ordinary entries beside the protective one are listed too,
                // ahead of those from GPT.
                protective = true;
                continue;
            }
            if (is_extended(e.type)) {
                if (e.count != 0 && (std::uint64_t{e.first} + e.count) * mbr_sector <= source.length)
                    walk_extended(source, e.first, e.count, logical_number, out);
                continue;
            }
            add_mbr_partition(source, 0, e, fmt::format("Partición {}", k + 1), out);
        }
        if (!protective) return out;
    }
    // A failed try returns before it appends anything, so the second one starts from the same
    // list.
    if (!read_gpt(source, 512, out)) (void)read_gpt(source, 4096, out);
    return out;
}

void sort_partitions(std::vector<ipc::PartitionDto>& partitions) {
    std::stable_sort(partitions.begin(), partitions.end(),
                     [](const ipc::PartitionDto& a, const ipc::PartitionDto& b) { return a.offset < b.offset; });
}

RecoverResult<SharedVolume> find_backup_boot_sector(SharedSource source, const ipc::Source& where) {
    std::array<std::uint8_t, boot_sector_size> backup{};
    bool found = false;
    if (where.from_backup) {
        for (const std::uint64_t d : {512ull, 1024ull, 2048ull, 4096ull}) {
            // The distances grow, so once one exceeds the partition the rest do too. This also
            // keeps the subtraction below from wrapping.
            if (d > where.size) break;
            std::uint64_t at = 0;
            // Each distance is one possible sector size, which puts the backup in the partition's
            // last sector. For offset 1048576 and size 1048576, the first place tried is 2096640.
            if (__builtin_add_overflow(where.offset, where.size - d, &at)) break;
            backup.fill(0);
            auto got = device_read_at(*source, at, backup);
            if (!got) break;  // a read error ends the search
            if (*got == backup.size() && check_ntfs_boot_sector(backup)) {
                found = true;
                break;
            }
        }
    }
    // The source is moved only here, after the last read through it.
    if (found) return open_ntfs_volume(std::move(source), where.offset, std::span<const std::uint8_t>(backup));
    return open_ntfs_volume(std::move(source), where.offset);
}

}  // namespace vd::recover
