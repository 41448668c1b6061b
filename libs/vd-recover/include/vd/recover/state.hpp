#pragma once
// The recovery part of the service: the one job slot that scans and
// restores share, with its status record and its cancel flag. One per
// service, built idle at start and shared by counted reference with every
// recovery call and job. Safe from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vd/base/result.hpp"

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

    // `partition_list`: a copy of the partitions of the last successful scan
    // (empty when it was not a partition search). Error `no_scan` before one.
    vd::Result<std::vector<ipc::PartitionDto>> list_partitions() const;
    // The scan job hands over the list when a scan succeeds.
    void set_last_partitions(std::vector<ipc::PartitionDto> partitions);

private:
    // Guards `status_`, the record the interface polls.
    mutable std::mutex status_mutex_;
    ipc::RecoverStatus status_;

    // Guards `cancel_`; every claimed job installs a fresh flag.
    mutable std::mutex cancel_mutex_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);

    std::atomic<bool> busy_{false};

    // Guards `last_partitions_`; none until a scan has succeeded.
    mutable std::mutex last_mutex_;
    std::optional<std::vector<ipc::PartitionDto>> last_partitions_;
};

}  // namespace vd::recover
