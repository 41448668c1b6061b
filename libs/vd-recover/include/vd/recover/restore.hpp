#pragma once
// Restoring found files: the checks of a `restore` call and the copy on its
// own thread `veldrin-restore`, one file after the other into the checked
// destination, 1 MiB at a time, followed through the recovery status and
// stopped by its cancel flag. A file that fails or is cancelled is removed;
// the job ends with a summary of what was written and what failed.
//
// Cost: start_recover_restore checks the destination (blocking: run it as
// a job) and starts a detached thread holding the state and the last scan.

#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/platform/paths.hpp"
#include "vd/recover/dest.hpp"
#include "vd/recover/state.hpp"

namespace vd::recover {

inline constexpr std::size_t max_restore_ids = 100'000;
inline constexpr std::size_t copy_chunk = 1024 * 1024;

struct RestoreJob {
    std::vector<std::string> ids;  // in the call's order, duplicates kept
    Destination destination;
    std::shared_ptr<RecoveryState> state;
    SharedScanResult last_scan;
    CancelFlag cancel;
    // The map the destination was checked through: each file counts only while
    // the folder is still reached there by its checked path (none: not checked).
    std::optional<platform::DriveMap> drives;
};

// Errors, in order: `no_scan`, `bad_request` after a partition search or for
// 0 or more than 100,000 ids, `not_found` "ese elemento no pertenece al
// último análisis", the destination's refusal (`bad_destination`), `busy`,
// `internal` when the thread cannot start.
vd::Status start_recover_restore(const std::shared_ptr<RecoveryState>& state, const platform::DriveMap& drives,
                                 const platform::DeviceMap& devices, std::vector<std::string> ids, std::string_view destination, bool allow_same_drive,
                                 JobFinished finished);

// The body of the restore thread, exposed so a test can run a job in place.
void run_recover_restore(RestoreJob job, const JobFinished& finished);

// Copies one item of `scan` into `out`; the bytes written. Exposed for tests.
RecoverResult<std::uint64_t> copy_item(const RecoverScanResult& scan, std::size_t position, int out,
                                       const std::atomic<bool>& cancel);

}  // namespace vd::recover
