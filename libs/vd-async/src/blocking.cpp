#include "vd/async/blocking.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vd::async {

// Shared with every pool thread, so a thread that is still returning never
// touches a destroyed pool.
struct BlockingPool::State {
    std::mutex mutex;  // guards every field below
    std::condition_variable work_ready;
    std::condition_variable all_idle;
    std::deque<std::function<void()>> jobs;
    std::size_t max_threads = BlockingPool::default_max_threads;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    bool stopped = false;
};

namespace {

// How long an idle pool thread waits for a job before it ends.
constexpr auto idle_keep_alive = std::chrono::seconds(10);

void pool_thread(std::shared_ptr<BlockingPool::State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        bool got = state->work_ready.wait_for(lock, idle_keep_alive, [&] {
            return state->stopped || !state->jobs.empty();
        });
        --state->idle;
        if (state->stopped || !got) break;
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        ++state->running;
        lock.unlock();
        job();
        job = nullptr;  // the job's captures go before the pool is told it ended
        lock.lock();
        --state->running;
    }
    --state->threads;
    state->all_idle.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& context)
    : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::set_max_threads(std::size_t max_threads) {
    std::lock_guard lock(state_->mutex);
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

bool BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopped) return false;
    state_->jobs.push_back(std::move(job));
    if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
        state_->work_ready.notify_one();
        return true;
    }
    ++state_->threads;
    try {
        std::thread(pool_thread, state_).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the job waits for one that exists, if any.
        --state_->threads;
        if (state_->threads == 0) {
            state_->jobs.pop_back();
            return false;
        }
    }
    return true;
}

void BlockingPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopped = true;
        dropped.swap(state_->jobs);
        state_->work_ready.notify_all();
        state_->all_idle.wait(lock, [&] { return state_->threads == 0; });
    }
    // Jobs that never ran go here, outside the lock: their captures may own
    // coroutines that release further resources.
    dropped.clear();
}

namespace detail {

std::uint64_t next_job_id() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {
// The failure's text as a quoted literal: quotes, backslashes and control
// characters escaped, so the message stays one readable line.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}
}  // namespace

std::string job_failure_text(std::uint64_t job_id, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return fmt::format("task {} panicked with message {}", job_id, quoted(e.what()));
    } catch (...) {
        return fmt::format("task {} panicked", job_id);
    }
}

std::string job_cancelled_text(std::uint64_t job_id) { return fmt::format("task {} was cancelled", job_id); }

std::string describe_exception(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "error desconocido en una tarea de fondo";
    }
}

}  // namespace detail

}  // namespace vd::async
