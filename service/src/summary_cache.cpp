#include "summary_cache.hpp"

namespace vd::service {

std::optional<optimize::SummaryInputs> SummaryCache::fresh() const {
    std::lock_guard lock(mutex_);
    if (!entry_) return std::nullopt;
    auto age = clock_() - entry_->second;
    if (std::chrono::duration_cast<std::chrono::seconds>(age).count() >= kSummaryCacheSecs) return std::nullopt;
    return entry_->first;
}

std::optional<optimize::SummaryInputs> SummaryCache::stored() const {
    std::lock_guard lock(mutex_);
    if (!entry_) return std::nullopt;
    return entry_->first;
}

void SummaryCache::store(optimize::SummaryInputs inputs) {
    const SteadyTime now = clock_();
    std::lock_guard lock(mutex_);
    entry_.emplace(std::move(inputs), now);
}

void SummaryCache::clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
}

}  // namespace vd::service
