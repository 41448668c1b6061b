/*
 * Implements a one-shot broadcast in which one sender and its receivers share a mutex-guarded
 * state. A raise or a close sets a flag and takes the whole waiter list in one locked step; a
 * waiting coroutine tests the flags and queues itself in one locked step too, so no wake-up falls
 * between them. Wake-up, time-out and runtime shutdown compete to settle a parked waiter, and the
 * first one wins. Waiters are completed outside the lock.
 */
#include "vd/async/shutdown.hpp"

#include "vd/async/detail/parked.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace vd::async {

namespace detail {

struct SignalState {
    std::mutex mutex;  // guards every field below
    bool raised = false;
    bool closed = false;
    // Live receivers, moved-from ones not counted; at zero a raise is dropped without setting the
    // flag.
    std::size_t receivers = 0;
    // A waiter with a time-out also keeps the timer to cancel once woken.
    struct Waiter {
        std::shared_ptr<Parked> parked;
        std::function<void()> cancel_timer;
    };
    std::list<Waiter> waiters;

    bool done() const { return raised || closed; }

    // Called with the lock held; returns the waiters to wake outside it.
    std::list<Waiter> take_waiters() { return std::exchange(waiters, {}); }
};

// Runs without the state's lock. complete() answers false for a waiter that timed out or was
// abandoned, and then its timer needs no cancelling.
void wake(std::list<SignalState::Waiter> waiters) {
    for (auto& w : waiters) {
        if (w.parked->complete(true) && w.cancel_timer) w.cancel_timer();
    }
}

}  // namespace detail

using detail::SignalState;

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<SignalState>()) {}

ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
    if (this != &other) {
        // Receivers of the old channel are woken before its state is let go; otherwise they would
        // wait on a channel that nobody can raise.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
// close() keeps the state, so raise() and close() may run on different threads.

ShutdownSignal::~ShutdownSignal() { close(); }

ShutdownReceiver ShutdownSignal::subscribe() const { return ShutdownReceiver(state_); }

void ShutdownSignal::raise() {
    if (!state_) return;
    std::list<SignalState::Waiter> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0 || state_->raised) return;
        state_->raised = true;
        waiters = state_->take_waiters();
    }
    detail::wake(std::move(waiters));
}

void ShutdownSignal::close() {
    if (!state_) return;
    std::list<SignalState::Waiter> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        waiters = state_->take_waiters();
    }
    detail::wake(std::move(waiters));
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<SignalState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
}

ShutdownReceiver::ShutdownReceiver(const ShutdownReceiver& other) : ShutdownReceiver(other.state_) {}

ShutdownReceiver& ShutdownReceiver::operator=(const ShutdownReceiver& other) {
    // The temporary is counted before the old state is released, and the move takes over its
    // count.
    if (this != &other) *this = ShutdownReceiver(other);
    return *this;
}

ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownReceiver::~ShutdownReceiver() { release(); }

void ShutdownReceiver::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }
    state_.reset();
}

bool ShutdownReceiver::raised() const {
    std::lock_guard lock(state_->mutex);
    return state_->done();
}

Task<void> ShutdownReceiver::wait() const {
    if (raised()) co_return;
    auto executor = co_await asio::this_coro::executor;
    // The coroutine works on its own reference from here on, so the receiver may go away while it
    // is parked.
    auto state = state_;
    auto initiate = [state, executor](auto handler) {
            auto parked = detail::park(std::move(handler), executor);
            {
                std::lock_guard lock(state->mutex);
                // Checked again under the lock: a raise since the first test has already taken the
                // list, and a waiter queued now would never be woken by it.
                if (!state->done()) {
                    state->waiters.push_back({parked, {}});
                    return;
                }
            }
            parked->complete(true);
        };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate), use_task);
}

Task<bool> ShutdownReceiver::wait_for(std::chrono::steady_clock::duration timeout) const {
    if (raised()) co_return true;
    auto executor = co_await asio::this_coro::executor;
    auto state = state_;
    auto initiate = [state, executor, timeout](auto handler) {
            auto parked = detail::park(std::move(handler), executor);
            // The timer lives on a strand so that its wait and its cancellation,
            // which come from different threads, never run at the same time.
            auto strand = asio::make_strand(executor);
            auto timer = std::make_shared<asio::steady_timer>(strand, timeout);
            auto cancel = [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
            // The wait starts before the waiter is visible to a raise, so a
            // cancellation can never come first.
            std::weak_ptr<detail::Parked> weak = parked;
            // The callback holds the timer, which keeps it alive until the wait ends, but only a
            // weak reference to the waiter.
            timer->async_wait([state, weak, timer](const std::error_code& ec) {
                if (ec) return;  // woken by the signal, or the context is going away
                auto parked = weak.lock();
                // If the signal settled the waiter first, the time-out has no effect and
                // wait_for() answers true.
                if (!parked || !parked->complete(false)) return;
                std::lock_guard lock(state->mutex);
                // Without this, each time-out would leave a dead entry in the list until the next
                // raise or close.
                state->waiters.remove_if([&](const auto& w) { return w.parked == parked; });
            });
            {
                std::lock_guard lock(state->mutex);
                if (!state->done()) {
                    state->waiters.push_back({parked, cancel});
                    return;
                }
            }
            if (parked->complete(true)) cancel();
        };
    bool shut_down =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate), use_task);
    co_return shut_down;
}

}  // namespace vd::async
