#pragma once
// Recovery scans: checking and opening the source of a `scan_start`, the
// scan thread `veldrin-recover` with its frame (dispatch by mode, the three
// ways a scan ends, the operation-history record), and the reading calls
// `status`, `cancel` and `results`.
//
// Cost: start_recover_scan opens the source (blocking: run it as a job) and
// starts a detached thread that holds the state and the source until it ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/recover_records.hpp"
#include "vd/platform/devices.hpp"
#include "vd/platform/paths.hpp"
#include "vd/recover/state.hpp"

namespace vd::recover {

// What the scan thread owns.
struct RecoverScanJob {
    ipc::Source source;
    std::shared_ptr<RecoveryState> state;
    SharedSource device;
    CancelFlag cancel;
    std::optional<char> drive_letter;  // upper case; volumes only
    ipc::RecoverMode mode = ipc::RecoverMode::deleted;

    bool cancelled() const noexcept { return cancel->load(std::memory_order_relaxed); }
};

// How a scan step failed. `message`, when set, is shown instead of the
// error's reply message (the not-NTFS advice).
struct ScanFailure {
    RecoverError error;
    std::optional<std::string> message;
    ScanFailure(RecoverError e) : error(std::move(e)) {}  // NOLINT: a plain error is the usual failure
    ScanFailure(RecoverError e, std::string shown) : error(std::move(e)), message(std::move(shown)) {}
};

// What a scan step hands back: its items (with their backing) or its
// partitions, the volume it opened, and notes for the user in order. The
// frame fills in the source, the drive letter, the mode and the index.
struct ScanOutcome {
    RecoverScanResult result;
    std::vector<std::string> notes;
};
using ScanStepResult = vd::Result<ScanOutcome, ScanFailure>;

// The steps, one per mode. Each reports progress with set_progress, looks at
// the cancel flag before every unit of work and then fails with the
// cancelled error.
ScanStepResult scan_deleted_files(const RecoverScanJob& job);
ScanStepResult scan_signatures(const RecoverScanJob& job);       // mode deep
ScanStepResult search_lost_partitions(const RecoverScanJob& job);  // mode partitions

// "Unidad E:", "Disco 1", or the image path as given.
std::string source_label(const ipc::Source& source);

// The check and opening of a source by kind, with the drive letter of a
// volume. Errors are the reply's: `bad_request` with "unidad no válida",
// "número de disco no válido", "indica la ruta completa de la imagen", or a
// RecoverError through recover_error_reply.
struct OpenedSource {
    SharedSource device;
    std::optional<char> drive_letter;
};
vd::Result<OpenedSource> open_scan_source(const platform::DriveMap& drives, const platform::DeviceMap& devices,
                                          const ipc::Source& source);

// Opens the source, claims the job slot and starts the scan thread. Errors:
// the source's, then `busy`, then `internal` when the thread cannot start
// (the slot is given back; the status keeps the initial record).
vd::Status start_recover_scan(const std::shared_ptr<RecoveryState>& state, const platform::DriveMap& drives,
                              const platform::DeviceMap& devices, const ipc::Source& source, ipc::RecoverMode mode,
                              JobFinished finished);

// The body of the scan thread, exposed so a test can run a job in place.
void run_recover_scan(RecoverScanJob job, const JobFinished& finished);

// One page of the last scan's items that match `query` (trimmed and lower
// cased; empty means all) in the path, else in the category. A limit of 0
// counts as 1, over 1,000 as 1,000. Error `no_scan` before any scan.
vd::Result<ipc::RecoverReply::Results> recover_results_page(const RecoveryState& state, std::uint32_t offset,
                                                            std::uint32_t limit,
                                                            const std::optional<std::string>& query);

}  // namespace vd::recover
