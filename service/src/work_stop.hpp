#pragma once
// The service's stop as its long work sees it. Jobs read the flag between
// files and end early; the stop then waits, for a bounded time, until every
// call and maintenance run in flight has closed its record, so the runtime
// ends after them instead of dropping them halfway.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace vd::service {

class WorkStop {
public:
    // Counts one piece of work in flight for as long as it lives.
    class Hold {
    public:
        explicit Hold(WorkStop& stop);
        Hold(Hold&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        WorkStop* stop_;
    };

    // What the jobs read; raised once, never lowered.
    const std::atomic<bool>* flag() const { return &raised_; }
    bool raised() const { return raised_.load(std::memory_order_relaxed); }
    void raise() { raised_.store(true, std::memory_order_relaxed); }

    Hold hold() { return Hold(*this); }
    std::size_t in_flight() const;

    // Blocks until nothing is in flight or `limit` has passed; what is left.
    // A plain blocking wait: run it on the pool.
    std::size_t wait_idle(std::chrono::steady_clock::duration limit);

private:
    std::atomic<bool> raised_{false};
    mutable std::mutex mutex_;  // guards in_flight_
    std::condition_variable idle_;
    std::size_t in_flight_ = 0;
};

}  // namespace vd::service
