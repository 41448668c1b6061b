#pragma once
// The state a session's handle and its two threads share.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// Ends the session: state "ended", the first reason kept, control gone, stop set.
void remote_finish(RemoteSession& session, std::string_view reason);

}  // namespace vd::remote
