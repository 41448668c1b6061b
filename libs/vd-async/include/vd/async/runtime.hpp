#pragma once
// The service runtime: one worker thread per processor, each running an
// io_context of its own, with one pool for blocking jobs (up to 512 threads)
// shared by all. A task stays on the worker it was started on, so a
// connection's reads, handling and writes never hop between threads; long-lived
// tasks are spread over the workers with next_executor().

#include "vd/async/blocking.hpp"
#include "vd/async/task.hpp"
#include "vd/base/result.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vd::async {

// Starts `task` on `executor`; nobody waits for it. A task that ends with an
// exception is logged, never rethrown.
void spawn_detached(const Executor& executor, Task<void> task);

// An executor of the next worker of the runtime that `executor` belongs to, in
// turn; `executor` itself outside a runtime.
Executor next_executor(const Executor& executor);

class Runtime {
public:
    struct Options {
        std::size_t worker_threads = 0;  // 0: one per processor
        std::size_t max_blocking_threads = BlockingPool::default_max_threads;
    };

    // Fails with "runtime" when the worker threads cannot be started.
    static vd::Result<std::unique_ptr<Runtime>> create(Options options);
    static vd::Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // The first worker's: where block_on and spawn start tasks.
    Executor executor() { return contexts_.front()->get_executor(); }
    asio::io_context& context() { return *contexts_.front(); }
    std::size_t worker_count() const { return contexts_.size(); }

    void spawn(Task<void> task) { spawn_detached(executor(), std::move(task)); }

    // Runs `task` on the runtime and blocks the calling thread until it ends;
    // an exception of the task is rethrown here, and a task dropped by a
    // shutdown throws std::future_error (broken promise).
    template <class T>
    T block_on(Task<T> task);

    // Drops every task at its next suspension point and waits for the blocking
    // jobs that are running; jobs that have not started are dropped. Idempotent.
    void shutdown();

private:
    Runtime() = default;

    // An io_context whose services can be shut down before it is destroyed,
    // which is what destroys the tasks still parked on it.
    struct Context : asio::io_context {
        using asio::io_context::shutdown;
    };

    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

template <class T>
T Runtime::block_on(Task<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    // The promise lives in the coroutine: when shutting the runtime down drops
    // the task, the waiting caller gets a broken promise instead of hanging.
    // The value travels through it, so T need not be default-constructible.
    auto run = [](Task<T> task, std::promise<T> done) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                done.set_value();
            } else {
                done.set_value(co_await std::move(task));
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    };
    asio::co_spawn(context(), run(std::move(task), std::move(done)), asio::detached);
    return result.get();
}

}  // namespace vd::async
