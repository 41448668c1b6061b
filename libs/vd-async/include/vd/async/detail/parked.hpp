#pragma once
// A completion handler parked outside the io_context's own queues (a waiter of
// a Mutex or of the shutdown signal). Every parked handler is registered with
// its io_context, so shutting the context down destroys the waiting coroutine
// instead of leaking it.

#include <asio/associated_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vd::async::detail {

class ParkedRegistry;

class Parked : public std::enable_shared_from_this<Parked> {
public:
    virtual ~Parked() = default;

    // Exactly one of complete() and abandon() takes effect; the other does nothing.
    // complete() posts the handler with `value` to its executor.
    bool complete(bool value);
    void abandon();

protected:
    explicit Parked(ParkedRegistry& registry) : registry_(&registry) {}
    virtual void post_handler(bool value) = 0;
    virtual void drop_handler() = 0;
    bool claim();

private:
    friend class ParkedRegistry;
    ParkedRegistry* registry_;
    std::mutex mutex_;  // guards settled_
    bool settled_ = false;
};

class ParkedRegistry : public asio::execution_context::service {
public:
    using key_type = ParkedRegistry;
    static inline asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<Parked>& parked);
    void remove(Parked* parked);

private:
    void shutdown() override;

    std::mutex mutex_;  // guards parked_ and closed_
    std::vector<std::shared_ptr<Parked>> parked_;
    bool closed_ = false;
};

template <class Handler, class Executor>
class ParkedHandler final : public Parked {
public:
    ParkedHandler(ParkedRegistry& registry, Handler handler, const Executor& fallback)
        : Parked(registry),
          work_(asio::get_associated_executor(handler, fallback)),
          handler_(std::move(handler)) {}

private:
    void post_handler(bool value) override {
        auto executor = work_.get_executor();
        asio::post(executor, [h = std::move(*handler_), value]() mutable { std::move(h)(value); });
        handler_.reset();
        work_.reset();
    }
    void drop_handler() override {
        handler_.reset();
        work_.reset();
    }

    asio::executor_work_guard<asio::associated_executor_t<Handler, Executor>> work_;
    std::optional<Handler> handler_;
};

// Parks `handler` (signature void(bool)) with the registry of its executor's context.
template <class Handler, class Executor>
std::shared_ptr<Parked> park(Handler handler, const Executor& fallback) {
    auto executor = asio::get_associated_executor(handler, fallback);
    auto& context = asio::query(executor, asio::execution::context);
    auto& registry = asio::use_service<ParkedRegistry>(context);
    auto parked = std::make_shared<ParkedHandler<Handler, Executor>>(registry, std::move(handler), fallback);
    registry.add(parked);
    return parked;
}

}  // namespace vd::async::detail
