#include "vd/async/mutex.hpp"

namespace vd::async {

std::optional<Mutex::Guard> Mutex::try_lock() {
    std::lock_guard lock(mutex_);
    // Waiters queued before us keep their turn.
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

bool Mutex::locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

bool Mutex::acquire_or_queue(std::shared_ptr<detail::Parked> waiter) {
    std::lock_guard lock(mutex_);
    if (!locked_ && waiters_.empty()) {
        locked_ = true;
        return true;
    }
    waiters_.push_back(std::move(waiter));
    return false;
}

void Mutex::unlock() {
    for (;;) {
        std::shared_ptr<detail::Parked> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // The lock passes straight to the waiter; one abandoned at shutdown is skipped.
        if (next->complete(true)) return;
    }
}

}  // namespace vd::async
