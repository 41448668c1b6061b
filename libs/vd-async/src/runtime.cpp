#include "vd/async/runtime.hpp"

#include "vd/base/log.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <system_error>

namespace vd::async {

void spawn_detached(const Executor& executor, Task<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
        if (failure) {
            vd::log::error("vd_async", "una tarea terminó con una excepción: {}",
                           detail::describe_exception(failure));
        }
    });
}

namespace {

// The executors of all workers of one runtime, known to each worker's context.
class WorkerContexts : public asio::execution_context::service {
public:
    using key_type = WorkerContexts;
    static inline asio::execution_context::id id;
    explicit WorkerContexts(asio::execution_context& context) : asio::execution_context::service(context) {}

    void set(std::vector<Executor> executors) { executors_ = std::move(executors); }
    Executor next() {
        auto i = next_.fetch_add(1, std::memory_order_relaxed);
        return executors_[i % executors_.size()];
    }

private:
    void shutdown() override { executors_.clear(); }
    std::vector<Executor> executors_;  // set before any worker runs; read-only after
    std::atomic<std::size_t> next_ = 0;
};

}  // namespace

Executor next_executor(const Executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<WorkerContexts>(context)) return executor;
    return asio::use_service<WorkerContexts>(context).next();
}

vd::Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
    std::unique_ptr<Runtime> runtime(new Runtime());
    std::size_t workers = options.worker_threads;
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Executor> executors;
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            runtime->contexts_.push_back(std::make_unique<Context>());
            // Asio makes a context's reactor (three descriptors) with its first
            // timer or socket and throws when it cannot. Made here, a worker's
            // first connection cannot fail that way when descriptors run out.
            asio::steady_timer make_reactor(*runtime->contexts_.back());
            executors.push_back(runtime->contexts_.back()->get_executor());
        }
    } catch (const std::system_error& e) {
        return vd::fail(vd::ErrorCode::runtime, fmt::format("no se pudo crear el runtime: {}", e.what()));
    }
    auto& pool = asio::use_service<BlockingPool>(*runtime->contexts_.front());
    pool.set_max_threads(options.max_blocking_threads);
    for (auto& context : runtime->contexts_) {
        asio::use_service<BlockingPool>(*context).share(pool);
        asio::use_service<WorkerContexts>(*context).set(executors);
        runtime->keep_running_.emplace_back(context->get_executor());
    }
    try {
        runtime->workers_.reserve(workers);
        for (auto& context : runtime->contexts_) {
            runtime->workers_.emplace_back([c = context.get()] { c->run(); });
        }
    } catch (const std::system_error& e) {
        runtime->shutdown();
        return vd::fail(vd::ErrorCode::runtime, fmt::format("no se pudo crear el runtime: {}", e.what()));
    }
    return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    keep_running_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    if (!contexts_.empty()) asio::use_service<BlockingPool>(*contexts_.front()).stop();
    // Tasks still queued or parked are destroyed here: each ends at the
    // suspension point it had reached.
    for (auto& context : contexts_) context->shutdown();
}

}  // namespace vd::async
