#pragma once
// Blocking jobs: work that touches files, processes or the network runs on a
// pool of plain threads beside the runtime's workers and is awaited by a task.

#include "vd/async/task.hpp"
#include "vd/base/result.hpp"

#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vd::async {

// The pool of one io_context, found from any executor of it. It grows one
// thread at a time up to its limit and lets idle threads go after a while.
class BlockingPool : public asio::execution_context::service {
public:
    struct State;
    using key_type = BlockingPool;
    static inline asio::execution_context::id id;

    static constexpr std::size_t default_max_threads = 512;

    explicit BlockingPool(asio::execution_context& context);
    ~BlockingPool() override;

    void set_max_threads(std::size_t max_threads);
    // Makes this context's pool the same pool as `other`'s (one runtime, one pool).
    void share(const BlockingPool& other) { state_ = other.state_; }

    // Queues a job; false once the pool has been stopped (the job is dropped).
    bool submit(std::function<void()> job);

    // Drops jobs that have not started and waits for the running ones.
    void stop();

    std::size_t thread_count() const;

private:
    void shutdown() override { stop(); }
    std::shared_ptr<State> state_;
};

namespace detail {
std::string describe_exception(std::exception_ptr failure);

// Every job gets a number of its own, named in the texts of its failure.
std::uint64_t next_job_id();
// "task 7 panicked with message \"disco desaparecido\"", or "task 7 panicked"
// for a failure without a text.
std::string job_failure_text(std::uint64_t job_id, std::exception_ptr failure);
// "task 7 was cancelled": the runtime ended before the job started.
std::string job_cancelled_text(std::uint64_t job_id);

template <class R, class F>
vd::Result<R> run_job(std::uint64_t job_id, F& f) {
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            return vd::ok();
        } else {
            return f();
        }
    } catch (...) {
        return vd::fail(vd::Error{vd::ErrorCode::internal, job_failure_text(job_id, std::current_exception())});
    }
}
}  // namespace detail

// Runs `f` on the blocking pool of the runtime the caller runs on and resumes
// the caller on its own executor. A job that throws is answered with the error
// "internal" and the text of the failure ("task N panicked with message
// \"...\""), one the runtime dropped before it started with "task N was
// cancelled"; a job is never retried.
template <class F>
auto run_blocking(F f) -> Task<vd::Result<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    using Out = vd::Result<R>;
    auto executor = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
    const std::uint64_t job_id = detail::next_job_id();
    auto initiate = [&pool, executor, job_id, f = std::move(f)](auto handler) mutable {
            using Handler = decltype(handler);
            // The handler is kept in shared storage because the pool's job
            // must be copyable; it is called at most once.
            auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
            auto work = asio::make_work_guard(executor);
            bool queued = pool.submit([slot, work, job_id, f = std::make_shared<F>(std::move(f))]() mutable {
                Out out = detail::run_job<R>(job_id, *f);
                auto target = asio::get_associated_executor(**slot, work.get_executor());
                asio::post(target, [slot, out = std::move(out)]() mutable {
                    auto h = std::move(**slot);
                    slot->reset();
                    std::move(h)(std::move(out));
                });
                work.reset();
            });
            if (!queued && *slot) {
                auto target = asio::get_associated_executor(**slot, executor);
                asio::post(target, [slot, job_id]() mutable {
                    auto h = std::move(**slot);
                    slot->reset();
                    std::move(h)(Out(vd::fail(vd::Error{vd::ErrorCode::internal, detail::job_cancelled_text(job_id)})));
                });
            }
        };
    Out out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Out)>(std::move(initiate), use_task);
    co_return out;
}

namespace detail {
template <class T>
inline constexpr bool is_vd_result = false;
template <class T>
inline constexpr bool is_vd_result<vd::Result<T>> = true;
}  // namespace detail

// run_blocking for a job that itself returns a vd::Result<T>: one Result<T>
// whose error is the job's own, or its failure to run (`internal`, "task N
// panicked…" / "task N was cancelled"), so a caller answers both alike.
template <class F>
    requires detail::is_vd_result<std::invoke_result_t<F&>>
auto run_blocking_result(F f) -> Task<std::invoke_result_t<F&>> {
    // Named, not a temporary inside the co_await (GCC 12, as above).
    auto task = run_blocking(std::move(f));
    auto out = co_await std::move(task);
    if (!out) co_return vd::fail(std::move(out).error());
    co_return std::move(*out);
}

}  // namespace vd::async
