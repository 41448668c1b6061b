// The carving scan: windows over the area, the bitmap skip, the hit limit.

#include "vd/recover/carve.hpp"

#include <fmt/format.h>

#include "vd/recover/partitions.hpp"

namespace vd::recover {
namespace {

// Candidates are tested at sector steps, so a file that starts off a 512-byte boundary is not
// seen.
constexpr std::uint64_t sector = 512;
constexpr std::uint64_t page = 4096;
constexpr std::size_t header_bytes = 16;

// Rounds up to a multiple of `to`, which must not be zero: 513 becomes 1024 for 512, and 1024
// stays. When the next multiple would not fit in 64 bits the result is the largest multiple that
// does, which can lie below `v`.
std::uint64_t round_up(std::uint64_t v, std::uint64_t to) {
    const std::uint64_t rest = v % to;
    if (rest == 0) return v;
    return v > UINT64_MAX - (to - rest) ? UINT64_MAX - UINT64_MAX % to : v + (to - rest);
}

// A byte offset counts as free when the volume's bitmap says its cluster is
// not in use; offsets before the volume or beyond the bitmap do not.
bool is_free(const BitmapView& bitmap, std::uint64_t offset) {
    // This test comes before the subtraction, which would wrap for an offset below the volume.
    if (offset < bitmap.volume_start) return false;
    const std::uint64_t cluster = (offset - bitmap.volume_start) / bitmap.cluster_size;
    const std::uint64_t byte = cluster / 8;
    if (byte >= bitmap.bits.size()) return false;
    // The lowest bit of a byte stands for its first cluster: cluster 10 is byte 1, mask 4. A clear
    // bit means free.
    return (bitmap.bits[static_cast<std::size_t>(byte)] & (1u << (cluster % 8))) == 0;
}

// Samples one offset per page from p on. One free sample is enough to have the whole window read;
// carve_area then checks the bitmap again for each candidate.
bool any_free_page(const BitmapView& bitmap, std::uint64_t p, std::uint64_t w) {
    for (std::uint64_t off = 0; off < w; off += page)
        if (is_free(bitmap, p + off)) return true;
    return false;
}

}  // namespace

// Hits come out in ascending order and do not overlap, because the scan resumes behind each file
// it finds. Cancelling or a failed read returns an error and drops the ranges collected so far,
// while reaching the hit limit returns them with a note.
RecoverResult<CarveOutcome> carve_area(const SharedSource& source, const CarveArea& area, const CarveOptions& options,
                                       const std::atomic<bool>& cancel, const CarveProgress& progress) {
    CarveOutcome out;
    const std::uint64_t end = std::min(area.end, source->length);
    const std::uint64_t start = round_up(area.start, sector);
    // An empty area is a success with no ranges, and the progress callback is not called.
    if (start >= end) return out;
    // is_free divides by the cluster size, so a bitmap with size zero is treated as absent and
    // every sector is tested.
    const BitmapView* bitmap = area.bitmap && area.bitmap->cluster_size ? &*area.bitmap : nullptr;
    const std::uint64_t total = end - start;
    const auto report = [&](std::uint64_t done) {
        if (progress) progress(done, total);
    };

    // Reads start on a page boundary below p and cover whole pages, so the
    // device reads straight into this buffer; `lead` bytes of it come before p.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(carve_window_size + header_bytes + 2 * page));
    SourceReader reader(source, start, end);

    std::uint64_t p = start;
    while (p < end) {
        // Relaxed order is enough, since the flag guards no other data. It is read once per
        // window.
        if (cancel.load(std::memory_order_relaxed)) return vd::fail(RecoverError::cancelled());
        const std::uint64_t w = std::min(end - p, carve_window_size);
        report(p - start);
        // A window with no free page is passed over without touching the device.
        if (bitmap && !any_free_page(*bitmap, p, w)) {
            p += w;
            continue;
        }
        const std::uint64_t wanted = std::min(w + header_bytes, end - p);
        // For p = 4608 the read starts at 4096 and lead is 512. Such a p arises from the area
        // start or from a jump behind a found file.
        const std::uint64_t lead = p % page;
        const std::size_t span_len = static_cast<std::size_t>(round_up(lead + wanted, page));
        const std::size_t got_all =
            VD_TRY(device_read_at(*source, p - lead, std::span<std::uint8_t>(buffer).first(span_len)));
        // Nothing at or after p came back, so the scan ends here and keeps its hits.
        if (got_all <= lead) break;
        // Rounding to whole pages can bring in bytes past `wanted`; they are cut off so that no
        // header reaches beyond the area end.
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(got_all - lead, wanted));
        const std::uint8_t* bytes = buffer.data() + lead;
        // Candidates must start below w. The header bytes read past it are only there to look at,
        // and their sectors belong to the next window.
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(got, w));

        bool jumped = false;
        for (std::size_t s = 0; s < limit;) {
            const std::uint64_t candidate = p + s;
            const std::span<const std::uint8_t> header(bytes + s, std::min(header_bytes, got - s));
            const std::uint8_t first = header[0];
            // The one-byte filter first: most sectors cost this compare alone.
            const bool maybe = first == '%' || first == '7' || first == 'B' || first == 'G' || first == 'P' ||
                               first == 'R' || first == 0x89 || first == 0xFF ||
                               (header.size() >= 8 && header[4] == 'f' && header[5] == 't' && header[6] == 'y' &&
                                header[7] == 'p');
            if (!maybe || (bitmap && !is_free(*bitmap, candidate))) {
                s += sector;
                continue;
            }
            // The rest of the window is already here: most files end inside it.
            reader.reset(candidate, end, std::span<const std::uint8_t>(bytes + s, got - s));
            const auto found = carve_candidate(reader, header);
            if (!found) {
                s += sector;
                continue;
            }
            out.ranges.push_back({std::string(found->ext), std::string(found->category), candidate, found->size});
            // Tested after the push, so the hit that reaches the limit is part of the result.
            if (out.ranges.size() >= options.hit_limit) {
                out.notes.emplace_back(carve_limit_note);
                return out;
            }
            // candidate + size <= end, so the jump stays inside the area.
            const std::uint64_t next = round_up(s + found->size, sector);
            // The file ends at or behind this window, so p moves straight there; `jumped` keeps
            // the normal step from being added on top.
            if (next >= w) {
                p += next;
                jumped = true;
                break;
            }
            s = static_cast<std::size_t>(next);
        }
        if (!jumped) p += w;
    }
    report(total);
    return out;
}

// Takes the area from a volume if its backup boot sector is found and its size fits in 64 bits.
// Otherwise it falls back to the range given in `where` and adds a note. Only the first case can
// supply a bitmap.
CarvePlan plan_carve_area(const SharedSource& source, const ipc::Source& where) {
    CarvePlan plan;
    auto volume = find_backup_boot_sector(source, where);
    std::uint64_t length = 0;
    if (volume && !__builtin_mul_overflow((*volume)->cluster_size, (*volume)->cluster_count, &length)) {
        plan.volume = *volume;
        plan.area.start = where.offset;
        plan.area.end = where.offset > UINT64_MAX - length ? UINT64_MAX : where.offset + length;
        if (plan.volume->bitmap && plan.volume->cluster_size)
            plan.area.bitmap = BitmapView{*plan.volume->bitmap, plan.volume->start, plan.volume->cluster_size};
    } else {
        plan.area.start = where.offset;
        // A size of zero, or one that would wrap past the offset, means up to the end of the
        // source.
        plan.area.end = where.size != 0 && where.offset <= UINT64_MAX - where.size ? where.offset + where.size
                                                                                 : source->length;
        plan.notes.emplace_back(carve_whole_area_note);
    }
    plan.area.end = std::min(plan.area.end, source->length);
    // carve_area rounds its start in the same way, which leaves this value unchanged.
    plan.area.start = round_up(plan.area.start, sector);
    return plan;
}

// The id counts from 0 and the visible name from 1: index 0 with "jpg" gives "c0" and
// "recuperado-00001.jpg".
ipc::RecoverItem carved_item(std::size_t index, const CarvedRange& range) {
    ipc::RecoverItem item;
    item.id = fmt::format("c{}", index);
    item.name = fmt::format("recuperado-{:05}.{}", index + 1, range.ext);
    item.path = fmt::format("(sin nombre original) posición {}", range.offset);
    item.size = range.size;
    item.health = "unknown";
    item.intact_pct = 0;
    item.category = range.category;
    item.note = std::string(carve_item_note);
    return item;
}

}  // namespace vd::recover
