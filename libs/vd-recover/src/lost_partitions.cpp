/*
 * Finds NTFS volumes by scanning a whole source for boot sectors, then merges them with the
 * partition table. The scan collects sectors that pass a cheap plausibility check, and opening a
 * volume from each one decides whether it counts. A sector is tried first as the start of a volume
 * and then as the backup copy at its end. Found entries take precedence over table entries at the
 * same offset. Cancellation is checked before each block read and before each candidate is opened.
 */
#include "vd/recover/lost_partitions.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "le.hpp"
#include "vd/recover/ntfs.hpp"
#include "vd/recover/partitions.hpp"

namespace vd::recover {
namespace {

constexpr std::size_t sector = 512;
constexpr std::size_t read_size = 4 * 1024 * 1024;

// The boot sector fields needed to locate and match a volume; the sector bytes themselves are read
// again later.
struct Candidate {
    std::uint64_t offset = 0;
    std::uint64_t total_sectors = 0;
    std::uint64_t serial = 0;
    std::uint16_t bytes_per_sector = 0;
    // The volume length the sector describes, without its backup sector;
    // none when it overflows (such a sector can only be a first sector).
    std::optional<std::uint64_t> span() const {
        std::uint64_t v = 0;
        if (__builtin_mul_overflow(total_sectors, std::uint64_t{bytes_per_sector}, &v)) return std::nullopt;
        return v;
    }
};

bool power_of_two(std::uint64_t v) { return v && (v & (v - 1)) == 0; }

ipc::PartitionDto found_entry(const Candidate& c, std::uint64_t start, bool from_backup) {
    ipc::PartitionDto p;
    p.offset = start;
    std::uint64_t size = 0;
    // The extra sector is the backup boot sector: 2047 sectors of 512 bytes give 2048 * 512 =
    // 1048576. An overflowing product saturates.
    if (__builtin_mul_overflow(c.total_sectors + 1, std::uint64_t{c.bytes_per_sector}, &size)) size = UINT64_MAX;
    p.size = size;
    p.fs = "NTFS";
    p.from_backup = from_backup;
    return p;
}

}  // namespace

// Checks the signatures and whether the geometry is plausible, without reading anything beyond
// this sector.
bool is_ntfs_boot_candidate(std::span<const std::uint8_t> s) {
    if (s.size() < sector) return false;
    if (std::memcmp(s.data() + 3, "NTFS    ", 8) != 0 || s[510] != 0x55 || s[511] != 0xAA) return false;
    const std::uint16_t bps = le::u16(s, 11);
    if (!power_of_two(bps) || bps < 512 || bps > 4096) return false;
    const std::uint8_t spc_byte = s[13];
    std::uint64_t spc = 0;
    if (spc_byte == 0) return false;
    if (spc_byte <= 0x80) {
        if (!power_of_two(spc_byte)) return false;
        spc = spc_byte;
    } else if (spc_byte >= 0xF7) {
        // High byte values encode a power of two as a negative exponent: 0xFE is 254, so 1 << 2
        // gives 4 sectors per cluster.
        spc = std::uint64_t{1} << (256 - spc_byte);
    } else {
        return false;
    }
    if (le::u64(s, 40) == 0) return false;
    // Positive values count clusters per record, negative ones are exponents: 0xF6 is -10, giving
    // 1 << 10 = 1024 bytes. Zero takes the second branch and yields 1, which the final range check
    // rejects.
    const auto per_record = static_cast<std::int8_t>(s[64]);
    std::uint64_t record = 0;
    if (per_record > 0) {
        record = std::uint64_t(per_record) * bps * spc;
    } else if (-per_record <= 16) {
        record = std::uint64_t{1} << (-per_record);
    } else {
        return false;
    }
    return power_of_two(record) && record >= 512 && record <= 65536;
}

RecoverResult<PartitionSearch> search_partitions(const SharedSource& source, const std::atomic<bool>& cancel,
                                                 const SearchProgress& progress) {
    const std::uint64_t size = source->length;
    const auto report = [&](std::uint64_t done) {
        if (progress) progress(done, size);
    };

    // 1. One pass over the whole source.
    std::vector<Candidate> candidates;
    std::vector<std::uint8_t> buffer(read_size);
    for (std::uint64_t p = 0; p < size;) {
        if (cancel.load(std::memory_order_relaxed)) return vd::fail(RecoverError::cancelled());
        report(p);
        // A read error here ends the whole search, unlike the reread of a candidate below, which
        // only skips that candidate.
        const std::size_t got = VD_TRY(device_read_at(*source, p, buffer));
        if (got == 0) break;
        for (std::size_t s = 0; s + sector <= got; s += sector) {
            const std::span<const std::uint8_t> sec(buffer.data() + s, sector);
            // The cheap compare first; most sectors end here.
            if (sec[3] != 'N' || !is_ntfs_boot_candidate(sec)) continue;
            // Once the cap is reached, further matches are dropped but the pass and its progress
            // reports go on to the end.
            if (candidates.size() >= max_boot_candidates) continue;
            candidates.push_back({p + s, le::u64(sec, 40), le::u64(sec, 72), le::u16(sec, 11)});
        }
        p += got;
    }
    report(size);

    // 3. The table's offsets, for the in_table marks.
    auto table = read_partition_table(*source);
    std::vector<std::uint64_t> listed;
    if (table)
        for (const auto& t : *table) listed.push_back(t.offset);
    const auto in_table = [&](std::uint64_t offset) {
        return std::find(listed.begin(), listed.end(), offset) != listed.end();
    };

    // 4. Check each candidate in the order found.
    std::unordered_map<std::uint64_t, const Candidate*> by_offset;
    // The map points into candidates, so that vector must not grow from here on.
    for (const auto& c : candidates) by_offset.emplace(c.offset, &c);
    std::vector<ipc::PartitionDto> entries;
    const auto has_entry = [&](std::uint64_t offset) {
        return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.offset == offset; });
    };
    std::array<std::uint8_t, sector> boot{};
    for (const auto& c : candidates) {
        const auto span = c.span();
        // A backup lies one span after its volume's start. For 2047 sectors of 512 bytes the span
        // is 1048064, so a backup at 2096640 leads back to a start at 1048576. Serial and sector
        // count must match too, as an unrelated sector may sit there.
        if (span && *span <= c.offset) {
            const auto it = by_offset.find(c.offset - *span);
            if (it != by_offset.end() && it->second->serial == c.serial && it->second->total_sectors == c.total_sectors)
                continue;  // the backup copy of a volume whose first sector was also found
        }
        if (cancel.load(std::memory_order_relaxed)) return vd::fail(RecoverError::cancelled());
        // The sector is read again rather than kept: candidates can be many.
        auto got = device_read_at(*source, c.offset, boot);
        if (!got || *got != sector) continue;
        if (open_ntfs_volume(source, c.offset, std::span<const std::uint8_t>(boot))) {
            auto e = found_entry(c, c.offset, false);
            e.in_table = in_table(c.offset);
            entries.push_back(std::move(e));
            continue;
        }
        // Not usable as a first sector, so it is tried as a backup. A span larger than the offset
        // would put the start before the source.
        if (!span || *span > c.offset) continue;
        const std::uint64_t start = c.offset - *span;
        if (has_entry(start)) continue;
        // The backup's bytes are passed as the boot sector, standing in for the one at start.
        if (open_ntfs_volume(source, start, std::span<const std::uint8_t>(boot))) {
            auto e = found_entry(c, start, true);
            e.in_table = in_table(start);
            entries.push_back(std::move(e));
        }
    }

    // 5. Merge with the table as it lists its partitions.
    sort_partitions(entries);
    if (table) {
        // The offsets were copied to listed earlier, so moving entries out here does not disturb
        // the in_table marks. Table entries that share an offset are also reduced to the first.
        for (auto& t : *table)
            if (!has_entry(t.offset)) entries.push_back(std::move(t));
    }
    // Sorted again because the table entries were appended at the end.
    sort_partitions(entries);

    PartitionSearch out;
    out.partitions = std::move(entries);
    out.notes.emplace_back(partition_search_note);
    return out;
}

}  // namespace vd::recover
