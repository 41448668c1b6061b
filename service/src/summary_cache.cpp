/*
 * Keeps one set of summary inputs with the time it was stored. A caller reads generation() before
 * measuring and hands it to store(), which drops the figures if clear() ran in between.
 */
#include "summary_cache.hpp"

namespace vd::service {

std::optional<optimize::SummaryInputs> SummaryCache::fresh() const {
    std::lock_guard lock(mutex_);
    if (!entry_) return std::nullopt;
    auto age = clock_() - entry_->second;
    // Whole seconds are compared: 29.9 s truncates to 29 and still hits, 30.0 s misses.
    if (std::chrono::duration_cast<std::chrono::seconds>(age).count() >= kSummaryCacheSecs) return std::nullopt;
    return entry_->first;
}

std::optional<optimize::SummaryInputs> SummaryCache::stored() const {
    std::lock_guard lock(mutex_);
    if (!entry_) return std::nullopt;
    return entry_->first;
}

std::uint64_t SummaryCache::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void SummaryCache::store(optimize::SummaryInputs inputs, std::uint64_t generation) {
    const SteadyTime now = clock_();
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    entry_.emplace(std::move(inputs), now);
}

void SummaryCache::clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
    ++generation_;
}

}  // namespace vd::service
