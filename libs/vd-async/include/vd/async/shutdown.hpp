#pragma once
// The shutdown signal: a single-value broadcast that starts at "not requested"
// and is raised at most once. Receivers treat a closed channel (the sending side
// released) like a raised signal, and a raise is never lost, whether it comes
// before or after a receiver starts to wait.

#include "vd/async/task.hpp"

#include <chrono>
#include <memory>

namespace vd::async {

namespace detail {
struct SignalState;
}

class ShutdownReceiver;

// The sending side; exactly one per channel. Releasing it closes the channel.
class ShutdownSignal {
public:
    ShutdownSignal();
    ShutdownSignal(ShutdownSignal&&) noexcept = default;
    ShutdownSignal& operator=(ShutdownSignal&& other) noexcept;
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;
    ~ShutdownSignal();

    // The first receiver, made together with the channel. Every call gives a
    // further receiver of the same channel.
    ShutdownReceiver subscribe() const;

    // Requests the stop and wakes every waiting receiver. Does nothing when no
    // receiver exists any more, or when the signal was raised already. Safe from
    // any thread, including signal-watching and service-manager threads.
    void raise();

    // Closes the channel as releasing the sending side does. raise() and
    // close() are safe from different threads at once.
    void close();

private:
    std::shared_ptr<detail::SignalState> state_;
};

class ShutdownReceiver {
public:
    ShutdownReceiver(const ShutdownReceiver& other);
    ShutdownReceiver& operator=(const ShutdownReceiver& other);
    ShutdownReceiver(ShutdownReceiver&& other) noexcept = default;
    ShutdownReceiver& operator=(ShutdownReceiver&& other) noexcept;
    ~ShutdownReceiver();

    ShutdownReceiver clone() const { return *this; }

    // Returns once the signal is raised or the channel is closed.
    Task<void> wait() const;

    // True when shut down (raised or closed) before `timeout` has passed, false on time-out.
    Task<bool> wait_for(std::chrono::steady_clock::duration timeout) const;

    // Whether the signal was raised or the channel closed.
    bool raised() const;

private:
    friend class ShutdownSignal;
    explicit ShutdownReceiver(std::shared_ptr<detail::SignalState> state);
    void release();

    std::shared_ptr<detail::SignalState> state_;
};

}  // namespace vd::async
