/*
 * Copies items picked from the last scan into a destination folder, on a detached worker thread.
 * start_recover_restore makes the checks that can refuse a request, claims the state's single job
 * slot and hands the job to run_recover_restore. That function takes the ids in order: it copies
 * an item through copy_item, confirms the folder is still the checked one, gives the file its name
 * and closes it, noting the outcome in a summary. One item's failure doesn't stop the rest, but
 * the shared cancel flag does.
 */
#include "vd/recover/restore.hpp"

#include <sys/stat.h>

#include "vd/base/write_all.hpp"
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "item_data.hpp"
#include "vd/platform/unnamed_file.hpp"
#include "restore_probe.hpp"

namespace vd::recover {

namespace {

constexpr std::string_view restore_key = "recover_restore";

RecoverStatus write_all(int fd, std::span<const std::uint8_t> bytes) {
    if (const int err = vd::write_all(fd, bytes.data(), bytes.size()); err != 0) return vd::fail(RecoverError::io(err));
    return {};
}

}  // namespace

// Writes one item's content to out and returns its byte count. The backing picks one of three
// sources: bytes stored inside the file record, the record's data runs, or a plain byte range of
// the device. After a failure out may already hold earlier chunks, so the caller has to discard
// the file.
RecoverResult<std::uint64_t> copy_item(const RecoverScanResult& scan, std::size_t position, int out,
                                       const std::atomic<bool>& cancel) {
    const ItemBacking& backing = scan.backing.at(position);
    std::vector<std::uint8_t> buffer;
    if (const auto* entry = std::get_if<MftEntry>(&backing)) {
        const FileRecord record = VD_TRY(detail::current_mft_data(scan, *entry));
        if (const auto* resident = std::get_if<ResidentData>(&record.data)) {
            VD_TRYV(write_all(out, resident->bytes));
            return static_cast<std::uint64_t>(resident->bytes.size());
        }
        const auto& runs = std::get<RunData>(record.data).runs;
        // The record's size is outside input: a restore writes what the runs hold.
        const std::uint64_t size = stream_bytes_held(*scan.volume, runs, record.data_size);
        buffer.resize(copy_chunk);
        // p advances by a whole chunk and n is cut to what is left, so a stream of two and a half
        // chunks takes three passes, the last of half a chunk. A size of zero writes nothing and
        // still succeeds.
        for (std::uint64_t p = 0; p < size; p += copy_chunk) {
            if (cancel.load(std::memory_order_relaxed)) return vd::fail(RecoverError::cancelled());
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk, size - p));
            const std::span<std::uint8_t> chunk(buffer.data(), n);
            VD_TRYV(read_nonresident(*scan.volume, runs, p, chunk));
            VD_TRYV(write_all(out, chunk));
        }
        return size;
    }
    const ByteRange& range = std::get<ByteRange>(backing);
    buffer.resize(copy_chunk);
    for (std::uint64_t p = 0; p < range.length; p += copy_chunk) {
        if (cancel.load(std::memory_order_relaxed)) return vd::fail(RecoverError::cancelled());
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk, range.length - p));
        std::uint64_t at = 0;
        // An offset near the top of the 64-bit range could wrap around and read from the start of
        // the device, so the sum is checked.
        if (__builtin_add_overflow(range.offset, p, &at))
            return vd::fail(RecoverError::bad_format("lectura incompleta del dispositivo"));
        const std::span<std::uint8_t> chunk(buffer.data(), n);
        const std::size_t got = VD_TRY(device_read_at(*scan.source, at, chunk));
        // A short read ends the copy, since the tail of the buffer would still hold bytes of the
        // previous chunk, or zeros on the first pass.
        if (got < n) return vd::fail(RecoverError::bad_format("lectura incompleta del dispositivo"));
        VD_TRYV(write_all(out, chunk));
    }
    return range.length;
}

vd::Status start_recover_restore(const std::shared_ptr<RecoveryState>& state, const platform::DriveMap& drives,
                                 const platform::DeviceMap& devices, std::vector<std::string> ids, std::string_view destination, bool allow_same_drive,
                                 JobFinished finished) {
    // This shared pointer is later moved into the job, so the result that was checked is the one
    // restored, even if a scan stores a newer one before the slot is claimed.
    SharedScanResult scan = state->last_scan();
    if (!scan) return vd::fail(vd::ErrorCode::no_scan, std::string(no_scan_text));
    if (scan->mode == ipc::RecoverMode::partitions)
        return vd::fail(vd::ErrorCode::bad_request, "elige una partición y analízala antes de recuperar");
    if (ids.empty() || ids.size() > max_restore_ids)
        return vd::fail(vd::ErrorCode::bad_request, "no hay nada seleccionado");
    for (const std::string& id : ids)
        if (!scan->find(id)) return vd::fail(vd::ErrorCode::not_found, "ese elemento no pertenece al último análisis");
    auto dest = check_destination(drives, devices, destination, scan->drive_letter, allow_same_drive);
    if (!dest) return vd::fail(recover_error_reply(std::move(dest).error()));

    ipc::RecoverStatus initial;
    initial.phase = ipc::RecoverPhase::restoring;
    initial.mode = scan->mode;
    initial.source_label = state->status().source_label;
    initial.total = ids.size();
    initial.message = "Recuperando archivos";
    // Claimed after the checks above, so a refused request leaves the current status alone. Once
    // claimed, the slot has to be released: the worker does so at its end, the catch below when no
    // thread could be started.
    auto cancel = VD_TRY(state->claim_slot(std::move(initial)));

    RestoreJob job{std::move(ids), std::move(*dest), state, std::move(scan), std::move(cancel), drives};
    try {
        std::thread([job = std::move(job), finished = std::move(finished)]() mutable {
            ::pthread_setname_np(::pthread_self(), "veldrin-restore");
            run_recover_restore(std::move(job), finished);
        }).detach();
    } catch (const std::system_error& e) {
        state->release_slot();
        return vd::fail(vd::ErrorCode::internal, e.what());
    }
    return vd::ok();
}

namespace {

constexpr std::string_view moved_destination_text = "la carpeta de destino no existe";

// The destination's checked path still leads to the folder held open.
bool still_reached(const platform::DriveMap& drives, const Destination& destination) {
    std::string_view text = destination.path;
    if (text.starts_with("\\\\?\\")) text.remove_prefix(4);
    auto now = drives.open_dir(text);
    struct stat a {}, b {};
    // Device and inode together identify a folder, so a different folder put at the same path
    // doesn't pass. A path that no longer opens counts as not reached.
    return now && ::fstat(now->get(), &a) == 0 && ::fstat(destination.dir.get(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

void run_recover_restore(RestoreJob job, const JobFinished& finished) {
    // The job's shared pointer keeps the state alive while the detached thread runs.
    RecoveryState& state = *job.state;
    const RecoverScanResult& scan = *job.last_scan;
    const std::uint64_t n = job.ids.size();
    ipc::RestoreSummary summary;
    summary.dest = job.destination.path;
    const int dir = job.destination.dir.get();

    for (std::uint64_t i = 0; i < n; ++i) {
        // A cancel noticed during a copy makes copy_item fail, so that item lands in failed and
        // the loop ends here on the next pass.
        if (job.cancel->load()) break;
        state.update_status([&](ipc::RecoverStatus& s) {
            s.done = i;
            s.total = n;
            s.found = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
        });
        const std::string& id = job.ids[i];
        const auto position = scan.find(id);
        if (!position) {  // checked at the start; the result is immutable
            summary.failed.push_back({id, "ese elemento no pertenece al último análisis"});
            continue;
        }
        const ipc::RecoverItem& item = scan.items[*position];
        if (item.health == "unsupported") {
            summary.failed.push_back({id, item.note.value_or("no se puede recuperar este archivo")});
            continue;
        }
        // Written unnamed where the file system can, named once complete: a
        // crash or a failed copy leaves no partial file behind.
        vd::unique_fd unnamed;
        // With EOPNOTSUPP the item goes on, and an empty unnamed leads to a file created under its
        // name below. Another error fails just this item.
        if (const int err = platform::open_unnamed(dir, 0644, unnamed); err != 0 && err != EOPNOTSUPP) {
            summary.failed.push_back({id, recover_error_reply(RecoverError::io(err)).message});
            continue;
        }
        std::optional<CreatedFile> file;
        if (!unnamed) {
            auto created = unique_file_path(dir, job.destination.path, item.name);
            if (!created) {
                summary.failed.push_back({id, recover_error_reply(std::move(created).error()).message});
                continue;
            }
            file = std::move(*created);
        }
        auto written = copy_item(scan, *position, unnamed ? unnamed.get() : file->fd.get(), *job.cancel);
        if (written) detail::restore_probe(id);
        // A destination moved out of the installation after its check keeps nothing.
        if (written && job.drives && !still_reached(*job.drives, job.destination))
            written = vd::fail(RecoverError::bad_destination(std::string(moved_destination_text)));
        if (written && unnamed) {
            auto named = name_unnamed_file(dir, job.destination.path, item.name, unnamed);
            if (named) file = std::move(*named);
            else written = vd::fail(std::move(named).error());
        }
        if (written) {
            // close can report a write error that was held back until now, so it decides success
            // too. release gives up the descriptor first, so it isn't closed a second time.
            if (::close(file->fd.release()) != 0) written = vd::fail(RecoverError::io(errno));
        }
        if (!written) {
            // An unnamed file vanishes when its last descriptor closes; one that already has a
            // name must be removed explicitly.
            unnamed.reset();
            if (file) {
                file->fd.reset();
                discard_created_file(dir, *file);
            }
            summary.failed.push_back({id, recover_error_reply(std::move(written).error()).message});
            continue;
        }
        summary.files.push_back({id, file->path, *written});
        summary.bytes += *written;
    }

    const bool cancelled = job.cancel->load();
    state.update_status([&](ipc::RecoverStatus& s) {
        s.phase = cancelled ? ipc::RecoverPhase::cancelled : ipc::RecoverPhase::done;
        s.message = cancelled ? "Cancelado" : "Recuperación terminada";
        s.done = s.total;
        if (finished) {
            if (cancelled) {
                finished(restore_key, "cancelled", fmt::format("{} recuperado(s) antes de cancelar", summary.files.size()),
                         std::nullopt);
            } else if (summary.files.empty() && !summary.failed.empty()) {
                // Reached only when nothing was restored and something failed; three files with
                // two errors end as completed.
                finished(restore_key, "failed", "No se pudo recuperar ningún archivo",
                         std::string_view(summary.failed.front().reason));
            } else {
                finished(restore_key, "completed",
                         fmt::format("{} archivo(s) recuperado(s), {} con error", summary.files.size(),
                                     summary.failed.size()),
                         std::nullopt);
            }
        }
        // Moved last, because the texts and the reason view above read from summary.
        s.restore = std::move(summary);
    });
    // Released after the final status is written: a new job's claim_slot replaces the status, and
    // this job's update would then overwrite it.
    state.release_slot();
}

}  // namespace vd::recover
