/*
 * Counts live holds under a mutex, so that wait_idle() can sleep until the count reaches zero or
 * its limit passes.
 */
#include "work_stop.hpp"

namespace vd::service {

WorkStop::Hold::Hold(WorkStop& stop) : stop_(&stop) {
    std::lock_guard lock(stop.mutex_);
    ++stop.in_flight_;
}

WorkStop::Hold::~Hold() {
    // A moved-from hold has a null stop_, so each piece of work is counted down once.
    if (stop_ == nullptr) return;
    std::lock_guard lock(stop_->mutex_);
    if (--stop_->in_flight_ == 0) stop_->idle_.notify_all();
}

std::size_t WorkStop::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

std::size_t WorkStop::wait_idle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [&] { return in_flight_ == 0; });
    return in_flight_;
}

}  // namespace vd::service
