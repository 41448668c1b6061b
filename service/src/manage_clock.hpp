#pragma once
// The management loop's time: the wall clock its records carry and the wait
// between its ticks. Tests hand in a clock they move themselves.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "data_dir.hpp"
#include "vd/async/shutdown.hpp"
#include "vd/async/task.hpp"

namespace vd::service {

struct ManageClock {
    // Whole seconds since 1970, 0 for an earlier clock.
    std::function<std::uint64_t()> now = &unix_now;
    // Waits `delay` unless the shutdown comes first: true for the shutdown.
    std::function<async::Task<bool>(std::chrono::seconds delay, async::ShutdownReceiver shutdown)> wait =
        [](std::chrono::seconds delay, async::ShutdownReceiver shutdown) -> async::Task<bool> {
        co_return co_await shutdown.wait_for(delay);
    };
};

// What the poll cycles share. The loop's cycle and the one a settings change
// starts may overlap and read the same commands from the server before it
// has their results: a command id is claimed before it runs, and a claimed id
// is not run again.
struct RemotePollState {
    std::mutex reported_mutex;  // guards reported
    // `enabled` of the last poll the server answered.
    bool reported = false;

    std::mutex claims_mutex;  // guards claimed
    std::deque<std::string> claimed;  // oldest first, a bounded memory
};

}  // namespace vd::service
