#pragma once
// An asynchronous lock without payload: waiters suspend instead of blocking a
// worker thread, and are served in the order they asked (first come, first served).

#include "vd/async/detail/parked.hpp"
#include "vd/async/task.hpp"

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vd::async {

class Mutex {
public:
    // Holds the lock; releasing it hands the lock to the oldest waiter.
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }

    private:
        friend class Mutex;
        explicit Guard(Mutex* mutex) : mutex_(mutex) {}
        Mutex* mutex_;
    };

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    Task<Guard> lock();
    std::optional<Guard> try_lock();
    bool locked() const;

private:
    void unlock();
    // Takes the lock at once (true) or queues `waiter` behind the holders.
    bool acquire_or_queue(std::shared_ptr<detail::Parked> waiter);

    mutable std::mutex mutex_;  // guards locked_ and waiters_
    bool locked_ = false;
    std::deque<std::shared_ptr<detail::Parked>> waiters_;
};

inline Task<Mutex::Guard> Mutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto executor = co_await asio::this_coro::executor;
    auto initiate = [this, executor](auto handler) {
        auto waiter = detail::park(std::move(handler), executor);
        if (acquire_or_queue(waiter)) waiter->complete(true);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate), use_task);
    co_return Guard(this);
}

}  // namespace vd::async
