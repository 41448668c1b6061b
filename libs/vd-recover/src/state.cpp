#include "vd/recover/state.hpp"

namespace vd::recover {

ipc::RecoverStatus RecoveryState::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

}  // namespace vd::recover
