/*
 * Holds what the jobs and their callers share: one job slot, its cancel flag, the status and the
 * last scan result. The last three have a mutex each, and no method here holds two at once. A scan
 * result also carries an index by id and lower-cased texts, so lookups and searches needn't work
 * them out again.
 */
#include "vd/recover/state.hpp"

#include <utility>

#include "vd/base/text_case.hpp"

namespace vd::recover {

std::string_view health_text(RecoverHealth health) noexcept {
    switch (health) {
        case RecoverHealth::good: return "good";
        case RecoverHealth::partial: return "partial";
        case RecoverHealth::lost: return "lost";
        case RecoverHealth::unsupported: return "unsupported";
    }
    return "unsupported";
}

// Rebuilds the lookups from scratch. Positions in them are positions in items, so a change to
// items calls for another run.
void RecoverScanResult::index_items() {
    item_index.clear();
    item_index.reserve(items.size());
    lowered_paths.clear();
    lowered_categories.clear();
    lowered_paths.reserve(items.size());
    lowered_categories.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        item_index.emplace(items[i].id, i);
        lowered_paths.push_back(vd::lower_text(items[i].path));
        lowered_categories.push_back(vd::lower_text(items[i].category));
    }
}

std::optional<std::size_t> RecoverScanResult::find(std::string_view id) const {
    const auto it = item_index.find(std::string(id));
    if (it == item_index.end()) return std::nullopt;
    return it->second;
}

ipc::RecoverStatus RecoveryState::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

vd::Result<CancelFlag> RecoveryState::claim_slot(ipc::RecoverStatus initial) {
    // exchange tests and claims in one step, so of two callers arriving together just one gets
    // past.
    if (busy_.exchange(true)) return vd::fail(vd::ErrorCode::busy, std::string(busy_text));
    // Each job gets a new flag, so a cancel meant for an earlier job can't stop this one.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(cancel_mutex_);
        cancel_ = flag;
    }
    {
        std::lock_guard lock(status_mutex_);
        status_ = std::move(initial);
    }
    return flag;
}

void RecoveryState::cancel() {
    std::lock_guard lock(cancel_mutex_);
    // This only asks: the job stops when it next looks at the flag.
    cancel_->store(true);
}

void RecoveryState::set_progress(std::uint64_t done, std::uint64_t total, std::string message) {
    std::lock_guard lock(status_mutex_);
    status_.done = done;
    status_.total = total;
    status_.found = 0;
    status_.message = std::move(message);
}

SharedScanResult RecoveryState::last_scan() const {
    std::lock_guard lock(last_scan_mutex_);
    return last_scan_;
}

void RecoveryState::store_last_scan(SharedScanResult result) {
    SharedScanResult old;
    {
        std::lock_guard lock(last_scan_mutex_);
        old = std::exchange(last_scan_, std::move(result));
    }
    // `old` (maybe the last holder of a large result) is freed outside the lock.
}

}  // namespace vd::recover
