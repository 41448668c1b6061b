/*
 * Lists the deleted files of an NTFS volume, with a guess at how much of each is still intact.
 * Workers parse MFT batches into their own shares of folders and candidates; the shares are then
 * merged, cut to the limit, given paths, sorted and turned into result items. Paths have to wait
 * for the merge, because a file's parent folder may have been read by another worker. Health comes
 * from comparing a file's clusters with the volume bitmap: a cluster now in use is taken as
 * overwritten.
 */
#include "vd/recover/mft_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <numeric>

#include "vd/base/text_case.hpp"
#include "vd/recover/mft_batches.hpp"
#include "vd/recover/partitions.hpp"

namespace vd::recover {
namespace {

constexpr std::size_t batch_bytes = 4 * 1024 * 1024;
constexpr std::string_view reading_text = "Leyendo la tabla de archivos (MFT)";
constexpr std::string_view larger_than_volume_text = "su tamaño es mayor que el del volumen";

// Rows with fewer than 13 extensions are padded with empty views, which the lookup must skip.
struct CategoryRow {
    std::string_view category;
    std::array<std::string_view, 13> extensions;
};
constexpr CategoryRow category_rows[] = {
    {"imagen", {"jpg", "png", "gif", "bmp", "tif", "svg", "raw", "cr2", "nef", "jpeg", "webp", "heic", "tiff"}},
    {"documento", {"md", "doc", "xls", "ppt", "pdf", "txt", "rtf", "odt", "ods", "csv", "docx", "xlsx", "pptx"}},
    {"vídeo", {"mp4", "mov", "avi", "mkv", "wmv", "mpg", "webm", "mpeg"}},
    {"audio", {"mp3", "wav", "m4a", "ogg", "aac", "wma", "flac"}},
    {"archivo comprimido", {"7z", "gz", "zip", "rar", "tar", "apk", "jar"}},
};

// One bit per cluster, lowest bit first, set when in use: cluster 10 is bit 2 of byte 1. The
// caller keeps cluster inside the bitmap.
bool bit_free(const std::vector<std::uint8_t>& bitmap, std::uint64_t cluster) {
    return (bitmap[cluster / 8] & (1u << (cluster % 8))) == 0;
}

// Free clusters of [first, first + length) by the bitmap; clusters past its
// end are not free.
std::uint64_t free_clusters(const std::vector<std::uint8_t>& bitmap, std::uint64_t first, std::uint64_t length) {
    // Counts single bits up to a byte boundary, then whole bytes by popcount, then the remaining
    // bits. For first 5 and length 20 that is clusters 5 to 7, the bytes for 8 to 15 and 16 to 23,
    // then cluster 24. first + length must not wrap; grade_data checks this before it calls.
    const std::uint64_t bits = static_cast<std::uint64_t>(bitmap.size()) * 8;
    if (first >= bits) return 0;
    const std::uint64_t end = std::min(first + length, bits);
    std::uint64_t free = 0, c = first;
    for (; c < end && c % 8 != 0; ++c) free += bit_free(bitmap, c);
    for (; c + 8 <= end; c += 8) free += 8 - static_cast<std::uint64_t>(__builtin_popcount(bitmap[c / 8]));
    for (; c < end; ++c) free += bit_free(bitmap, c);
    return free;
}

// A deleted file along with its parent reference, which is needed later, when rebuild_path can
// look into the merged folders.
struct Candidate {
    MftEntry entry;
    std::uint64_t parent_record = 0;
    std::uint16_t parent_sequence = 0;
};

}  // namespace

std::string_view category_for_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "otro";
    // Only the text after the last dot counts, so "a.tar.gz" is looked up as "gz". A name ending
    // in a dot gives an empty extension, which matches no row.
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = platform::ascii_lower(c);
    for (const CategoryRow& row : category_rows)
        for (std::string_view e : row.extensions)
            if (!e.empty() && e == ext) return row.category;
    return "otro";
}

// Orders by health in enumerator order, then by path without regard to case.
// scan_volume_for_deleted sorts by the same rule with prepared keys, so a change here has to be
// made there too.
bool compare_recover_items(const MftEntry& a, const MftEntry& b) {
    if (a.health != b.health) return a.health < b.health;
    return vd::lower_text(a.path) < vd::lower_text(b.path);
}

// Grades by where the data lies. Resident data sits in the MFT record itself, so no cluster can
// have been reused; data in runs is judged by the share of its clusters that the bitmap still
// shows as free.
Grade grade_data(const RecordData& data, const std::optional<std::vector<std::uint8_t>>& bitmap,
                 std::uint64_t cluster_count) {
    if (std::holds_alternative<NoData>(data)) return {RecoverHealth::lost, 0, "sin datos"};
    if (const auto* unreadable = std::get_if<UnreadableData>(&data))
        return {RecoverHealth::unsupported, 0, unreadable->reason};
    if (std::holds_alternative<ResidentData>(data)) return {};
    const auto& runs = std::get<RunData>(data).runs;
    // With no bitmap nothing can be counted, so the file is listed as good and the note tells the
    // user that reuse was not checked.
    if (!bitmap) return {RecoverHealth::good, 100, "no se pudo comprobar qué clústeres se reutilizaron"};
    // All runs are checked before any is counted: one that wraps or ends beyond the volume makes
    // the whole file lost, and free_clusters relies on sums that do not wrap. Holes occupy no
    // clusters and are passed over.
    for (const DataRun& run : runs) {
        if (run.sparse) continue;
        std::uint64_t end = 0;
        if (__builtin_add_overflow(static_cast<std::uint64_t>(run.first_cluster), run.length, &end) ||
            end > cluster_count)
            return {RecoverHealth::lost, 0, "extensiones fuera del volumen"};
    }
    std::uint64_t counted = 0, free = 0;
    for (const DataRun& run : runs) {
        if (run.sparse) continue;
        counted += run.length;
        free += free_clusters(*bitmap, static_cast<std::uint64_t>(run.first_cluster), run.length);
    }
    // No real clusters, as in a file made only of holes, so there is nothing to have been
    // overwritten and no division by zero.
    if (counted == 0) return {};
    // counted is at most the cluster count, so the product cannot overflow for any real volume.
    const auto pct = static_cast<std::uint8_t>(static_cast<unsigned __int128>(free) * 100 / counted);
    const RecoverHealth health =
        free == counted ? RecoverHealth::good : (free == 0 ? RecoverHealth::lost : RecoverHealth::partial);
    return {health, pct, std::nullopt};
}

// Climbs from the file to the root folder, collecting names leaf first, and joins them in reverse
// with backslashes. The root adds no part of its own, so a file directly in it yields just its
// name. The parts are views into the map and into name, which must both stay unchanged until the
// path is built.
std::string rebuild_path(const DirectoryMap& directories, std::string_view name, std::uint64_t parent_record,
                         std::uint16_t parent_sequence) {
    std::vector<std::string_view> parts{name};
    std::size_t folders = 0;
    while (parent_record != root_folder_record) {
        // Damaged parent references can form a loop; the limit ends the climb and the path simply
        // starts at the last folder reached.
        if (folders == max_path_folders) break;
        const auto it = directories.find(parent_record);
        if (it == directories.end()) {
            parts.push_back(unknown_folder_text);
            break;
        }
        const DirectoryEntry& dir = it->second;
        // NTFS raises a record's sequence number when it frees the record, so a child that points
        // at sequence 5 matches its folder at 5, or at 6 once the folder is deleted. Any other
        // number means the record now holds something else. The cast keeps the sum in 16 bits, so
        // 65535 is followed by 0.
        const bool same = dir.sequence == parent_sequence ||
                          (!dir.in_use && dir.sequence == static_cast<std::uint16_t>(parent_sequence + 1));
        if (!same) {
            parts.push_back(unknown_folder_text);
            break;
        }
        parts.push_back(dir.name);
        ++folders;
        parent_record = dir.parent_record;
        parent_sequence = dir.parent_sequence;
    }
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!path.empty()) path += '\\';
        path.append(*it);
    }
    return path;
}

ScanStepResult scan_volume_for_deleted(const SharedVolume& volume, const std::atomic<bool>& cancel,
                                       RecoveryState* state, std::size_t max_candidates) {
    const NtfsVolume& vol = *volume;
    if (vol.record_size == 0) return vd::fail(ScanFailure(RecoverError::bad_format("registro $MFT inválido")));
    // A partial record at the end of the table is not counted.
    const std::uint64_t record_count = vol.mft_data_size / vol.record_size;
    if (state) state->set_progress(0, record_count, std::string(reading_text));

    // Each worker keeps its own folders and candidates, merged afterwards.
    struct Share {
        DirectoryMap directories;
        std::vector<Candidate> candidates;
        bool overflow = false;
        // Reused for every record this worker parses, so the name and run buffers keep their
        // capacity.
        FileRecord record;
    };
    const unsigned workers = mft_scan_workers();
    // Indexed by batch.worker without a lock, which works because each worker touches only its own
    // element and the same worker count is passed to for_each_mft_batch below.
    std::vector<Share> shares(workers);
    std::atomic<std::uint64_t> records_done{0};
    auto status = for_each_mft_batch(vol, [&](const MftBatch& batch) {
        // Returning false stops the workers but leaves status a success, so cancel is tested again
        // after the call, ahead of status.
        if (cancel.load(std::memory_order_relaxed)) return false;
        Share& share = shares[batch.worker];
        // The inner min keeps the subtraction from wrapping when a batch starts beyond
        // record_count.
        const std::uint64_t count = std::min<std::uint64_t>(batch.bytes.size() / vol.record_size,
                                                            record_count - std::min(record_count, batch.first_record));
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t number = batch.first_record + k;
            const auto raw = batch.bytes.subspan(static_cast<std::size_t>(k * vol.record_size),
                                                 static_cast<std::size_t>(vol.record_size));
            FileRecord& record = share.record;
            // Patches the record in place in the batch buffer, and has to come first because the
            // attributes may span the sector ends it restores.
            if (!apply_record_fixup(raw)) continue;
            if (!walk_record_attributes_into(number, raw, record)) continue;
            // Folders are collected whether live or deleted, before the filter for files, since a
            // deleted file may have lain in either kind.
            if (record.directory) {
                if (!record.name.empty())
                    share.directories.insert_or_assign(number, DirectoryEntry{record.name, record.parent_record,
                                                                              record.parent_sequence, record.sequence,
                                                                              record.in_use});
                continue;
            }
            if (number < first_user_record || record.in_use || record.name.empty() || record.data_size == 0) continue;
            // A worker's batches come in rising order, so its first `max` hold
            // its share of the lowest `max` record numbers of the whole MFT.
            if (share.candidates.size() >= max_candidates) {
                share.overflow = true;
                continue;
            }
            Grade grade = grade_data(record.data, vol.bitmap, vol.cluster_count);
            // A file larger than its whole volume cannot be intact, whatever its runs say.
            if (record.data_size > volume_bytes(vol)) grade = {RecoverHealth::lost, 0, std::string(larger_than_volume_text)};
            Candidate c;
            c.entry.mtime = record.mtime;
            c.entry.name = record.name;
            c.entry.record = number;
            c.entry.size = record.data_size;
            c.entry.note = std::move(grade.note);
            c.entry.sequence = record.sequence;
            c.entry.health = grade.health;
            c.entry.intact_pct = grade.intact_pct;
            c.parent_record = record.parent_record;
            c.parent_sequence = record.parent_sequence;
            share.candidates.push_back(std::move(c));
        }
        // fetch_add returns the earlier total, hence the second count. Workers report
        // independently, so a smaller value can arrive after a larger one.
        const std::uint64_t done = records_done.fetch_add(count, std::memory_order_relaxed) + count;
        if (state) state->set_progress(done, record_count, std::string(reading_text));
        return true;
    }, {batch_bytes, workers});
    if (cancel.load(std::memory_order_relaxed)) return vd::fail(ScanFailure(RecoverError::cancelled()));
    if (!status) return vd::fail(ScanFailure(std::move(status).error()));

    DirectoryMap directories;
    std::vector<Candidate> candidates;
    bool overflow = false;
    for (Share& share : shares) {
        // Batches do not overlap, so a record number occurs in one share only and the merge drops
        // no folder.
        directories.merge(share.directories);
        overflow = overflow || share.overflow;
        candidates.insert(candidates.end(), std::make_move_iterator(share.candidates.begin()),
                          std::make_move_iterator(share.candidates.end()));
        // Frees the share's buffers at once, so memory is not held twice while the rest is merged.
        share = Share{};
    }
    // Record order, as one reader would have met them; then the limit.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.entry.record < b.entry.record; });
    // With a limit of 2 and shares holding records 3, 9 and 4, 5, the sorted list 3, 4, 5, 9 is
    // cut to 3, 4.
    if (candidates.size() > max_candidates) {
        candidates.resize(max_candidates);
        overflow = true;
    }

    for (Candidate& c : candidates)
        c.entry.path = rebuild_path(directories, c.entry.name, c.parent_record, c.parent_sequence);
    // The paths are strings of their own by now, so the folder map can be freed before the sort.
    directories = {};

    // Sort keys made once: lower-casing inside the comparison would redo it
    // O(n log n) times.
    std::vector<std::string> keys(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) keys[i] = vd::lower_text(candidates[i].entry.path);
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indexes, so keys and candidates stay aligned. The sort is stable: files with equal
    // health and path keep their record order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const MftEntry& x = candidates[a].entry;
        const MftEntry& y = candidates[b].entry;
        if (x.health != y.health) return x.health < y.health;
        return keys[a] < keys[b];
    });
    keys = {};

    ScanOutcome outcome;
    RecoverScanResult& result = outcome.result;
    result.items.reserve(candidates.size());
    result.backing.reserve(candidates.size());
    // items and backing are filled in step, so the same index means the same file in both. The
    // entry is moved into backing last, after its fields have been copied into the item.
    for (std::size_t i : order) {
        MftEntry& e = candidates[i].entry;
        ipc::RecoverItem item;
        item.id = fmt::format("d{}", e.record);
        item.name = e.name;
        item.path = e.path;
        item.size = e.size;
        item.mtime = e.mtime;
        item.health = std::string(health_text(e.health));
        item.intact_pct = e.intact_pct;
        item.category = std::string(category_for_name(e.name));
        item.note = e.note;
        result.items.push_back(std::move(item));
        result.backing.emplace_back(std::move(e));
    }
    result.volume = volume;
    result.mode = ipc::RecoverMode::deleted;
    if (overflow) outcome.notes.emplace_back(overflow_note);
    return outcome;
}

ScanStepResult scan_deleted_files(const RecoverScanJob& job) {
    auto volume = find_backup_boot_sector(job.device, job.source);
    if (!volume) {
        // Only a bad format is given the extra not-NTFS text; other errors, such as a failed read,
        // pass through as they are. The kind is read before the error is moved.
        if (volume.error().kind == RecoverErrorKind::bad_format)
            return vd::fail(ScanFailure(std::move(volume).error(), std::string(not_ntfs_text)));
        return vd::fail(ScanFailure(std::move(volume).error()));
    }
    // job.cancel must be set, while job.state may be null, in which case no progress is reported.
    return scan_volume_for_deleted(*volume, *job.cancel, job.state.get());
}

}  // namespace vd::recover
