#include "vd/async/detail/parked.hpp"

#include <algorithm>

namespace vd::async::detail {

bool Parked::claim() {
    std::lock_guard lock(mutex_);
    return !std::exchange(settled_, true);
}

bool Parked::complete(bool value) {
    if (!claim()) return false;
    // Keep this object alive across the removal from the registry.
    auto self = shared_from_this();
    if (registry_) registry_->remove(this);
    post_handler(value);
    return true;
}

void Parked::abandon() {
    if (!claim()) return;
    auto self = shared_from_this();
    if (registry_) registry_->remove(this);
    drop_handler();
}

void ParkedRegistry::add(const std::shared_ptr<Parked>& parked) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        // The context is going away; the handler dies with whoever holds it.
        parked->registry_ = nullptr;
        return;
    }
    parked_.push_back(parked);
}

void ParkedRegistry::remove(Parked* parked) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(parked_.begin(), parked_.end(),
                           [&](const auto& p) { return p.get() == parked; });
    if (it == parked_.end()) return;
    std::swap(*it, parked_.back());
    parked_.pop_back();
}

void ParkedRegistry::shutdown() {
    std::vector<std::shared_ptr<Parked>> parked;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        parked.swap(parked_);
    }
    // Destroying a coroutine may release a guard that wakes another waiter, so
    // no lock is held here.
    for (auto& p : parked) p->abandon();
}

}  // namespace vd::async::detail
