#pragma once
// The first stage of the optimisation summary, kept for 30 seconds so a page
// that refreshes often does not walk the temporary folders each time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "vd/optimize/summary.hpp"

namespace vd::service {

using SteadyTime = std::chrono::steady_clock::time_point;
// The clock the cache ages by; tests hand in one they move themselves.
using SteadyClock = std::function<SteadyTime()>;

inline constexpr int kSummaryCacheSecs = 30;

class SummaryCache {
public:
    explicit SummaryCache(SteadyClock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}

    // The stored inputs while they are younger than 30 seconds.
    std::optional<optimize::SummaryInputs> fresh() const;
    // The stored inputs whatever their age.
    std::optional<optimize::SummaryInputs> stored() const;
    // Increases at every clear: figures measured before it are never stored.
    std::uint64_t generation() const;
    void store(optimize::SummaryInputs inputs, std::uint64_t generation);
    // What an action changed must show in the next summary at once.
    void clear();

private:
    const SteadyClock clock_;
    // Guards `entry_`; never held across a wait or a job.
    mutable std::mutex mutex_;
    std::optional<std::pair<optimize::SummaryInputs, SteadyTime>> entry_;
    std::uint64_t generation_ = 0;
};

}  // namespace vd::service
