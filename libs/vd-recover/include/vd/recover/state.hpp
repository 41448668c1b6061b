#pragma once
// The recovery part of the service: the one job slot that scans and
// restores share, with its status record and its cancel flag. One per
// service, built idle at start and shared by counted reference with every
// recovery call and job. Safe from any thread.

#include <atomic>
#include <memory>
#include <mutex>

#include "vd/ipc/recover_records.hpp"

namespace vd::recover {

class RecoveryState {
public:
    // Idle: no job, the status at its start values, a clear cancel flag.
    RecoveryState() = default;
    RecoveryState(const RecoveryState&) = delete;
    RecoveryState& operator=(const RecoveryState&) = delete;

    // A copy of the status record, taken under its lock.
    ipc::RecoverStatus status() const;

    // Whether a scan or a restore job runs.
    bool busy() const noexcept { return busy_.load(); }

private:
    // Guards `status_`, the record the interface polls.
    mutable std::mutex status_mutex_;
    ipc::RecoverStatus status_;

    // Guards `cancel_`; every claimed job installs a fresh flag.
    mutable std::mutex cancel_mutex_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);

    std::atomic<bool> busy_{false};
};

}  // namespace vd::recover
