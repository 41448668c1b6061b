#pragma once
// The state a session's handle and its two threads share.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vd/remote/session.hpp"

namespace vd::remote {

struct RemoteSession {
    std::mutex inbox_mutex;  // guards inbox
    std::deque<std::string> inbox;
    std::mutex status_mutex;  // guards status
    SessionStatus status;
    std::mutex say_mutex;  // guards say_queue; never held while a line is sent
    std::deque<std::string> say_queue;

    std::atomic<bool> stop{false};
    // Held while control is decided: the grant is read and control set in
    // one step, so a withdrawal never falls between the two.
    std::mutex control_mutex;
    std::atomic<bool> control_allowed{false};
    std::atomic<bool> keyframe_requested{true};
    // The user's own grant: the ceiling of control_allowed.
    std::atomic<bool> user_allows_control{false};
    // Set when the user ends the session: the server's word on the end
    // that follows does not replace the user's reason.
    std::atomic<bool> user_ending{false};

    std::mutex wake_mutex;  // with `wake`: cuts the loops' pauses short at the stop
    std::condition_variable wake;
    std::atomic<int> threads_left{0};

    std::mutex injector_mutex;  // guards injector: held while input is replayed or let go
    std::unique_ptr<InputInjector> injector;

    // Sleeps until `until` or the stop, whichever comes first.
    void pause_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(wake_mutex);
        wake.wait_until(lock, until, [&] { return stop.load(); });
    }
    void request_stop() {
        {
            std::lock_guard lock(wake_mutex);
            stop = true;
        }
        wake.notify_all();
    }
    void set_error(std::string text) {
        std::lock_guard lock(status_mutex);
        status.error = std::move(text);
    }
};

// Control ends now: no input is replayed once this returns, and nothing the
// technician held stays down.
void withdraw_control(RemoteSession& session);

// Ends the session: state "ended", the first reason kept, control gone, stop set.
void remote_finish(RemoteSession& session, std::string_view reason);

}  // namespace vd::remote
