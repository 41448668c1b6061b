#include "vd/recover/state.hpp"

namespace vd::recover {

ipc::RecoverStatus RecoveryState::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

vd::Result<std::vector<ipc::PartitionDto>> RecoveryState::list_partitions() const {
    std::lock_guard lock(last_mutex_);
    if (!last_partitions_) return vd::fail(vd::Error{ErrorCode::no_scan, "primero hay que buscar particiones"});
    return *last_partitions_;
}

void RecoveryState::set_last_partitions(std::vector<ipc::PartitionDto> partitions) {
    std::lock_guard lock(last_mutex_);
    last_partitions_ = std::move(partitions);
}

}  // namespace vd::recover
