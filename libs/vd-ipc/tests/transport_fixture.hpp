#pragma once
// Shared pieces of the transport tests: running a task to its end, the
// checked temporary folder, and a small handler standing in for the service.

#include "vd/async/runtime.hpp"
#include "vd/base/log.hpp"
#include "vd/ipc/server.hpp"
#include "vd/test/temp_dir.hpp"

#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vd::ipc::testing {

template <class T>
T run_task(asio::io_context& io, vd::async::Task<T> task) {
    std::optional<T> out;
    // Parameters, not captures: the coroutine outlives the lambda object.
    auto body = [](vd::async::Task<T> task, std::optional<T>& out) -> vd::async::Task<void> {
        out.emplace(co_await std::move(task));
    };
    asio::co_spawn(io, body(std::move(task), out), asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

using vd::test::TempDir;

// Collects log lines for the length of a test.
class LogCapture {
public:
    LogCapture() { vd::log::set_sink(&LogCapture::sink, this); }
    ~LogCapture() { vd::log::set_sink(nullptr, nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view text) const {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static void sink(std::string_view line, void* self) {
        auto* me = static_cast<LogCapture*>(self);
        std::lock_guard lock(me->mutex_);
        me->lines_.emplace_back(line);
    }
    mutable std::mutex mutex_;  // guards lines_
    std::vector<std::string> lines_;
};

}  // namespace vd::ipc::testing

#include "vd/ipc/client.hpp"
#include "vd/ipc/codec.hpp"

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <future>
#include <thread>

namespace vd::ipc::testing {

// Stands in for the service: ping answers pong; `about` tells the caller how
// the server saw it; `status` takes 300 ms; `process_list` takes 5 s; the rest
// is not there yet.
class TestHandler final : public RequestHandler {
public:
    vd::async::Task<Reply> handle(Request request, ClientInfo client) override {
        ++calls;
        const auto& call = request.call.value;
        if (std::holds_alternative<Call::Ping>(call)) co_return Reply{Reply::Pong{}};
        if (std::holds_alternative<Call::About>(call)) {
            co_return error_reply(vd::ErrorCode::internal, fmt::format("uid={} elevated={}", client.uid, client.elevated));
        }
        if (std::holds_alternative<Call::Status>(call) || std::holds_alternative<Call::ProcessList>(call)) {
            auto d = std::holds_alternative<Call::Status>(call) ? std::chrono::milliseconds(300)
                                                                : std::chrono::milliseconds(5000);
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            co_await timer.async_wait(vd::async::use_task);
            co_return Reply{Reply::Done{}};
        }
        co_return error_reply(vd::ErrorCode::internal, "esta función no está disponible todavía");
    }
    std::atomic<int> calls = 0;
};

// A server on its own runtime, serving one socket path in a temporary folder.
class RunningServer {
public:
    explicit RunningServer(std::string pipe_name, std::function<void()> start_background = {})
        : pipe_name_(std::move(pipe_name)) {
        runtime_ = std::move(vd::async::Runtime::create({.worker_threads = 4})).value();
        handler_ = std::make_shared<TestHandler>();
        auto rx = signal_.subscribe();
        result_ = std::async(std::launch::async, [this, rx, start = std::move(start_background)]() mutable {
            return runtime_->block_on(serve_pipe(handler_, pipe_name_, std::move(rx), std::move(start)));
        });
    }
    ~RunningServer() {
        stop();
        if (result_.valid()) result_.wait_for(std::chrono::seconds(5));
        runtime_->shutdown();
    }

    // Waits until the socket accepts (or the server has ended).
    bool wait_listening() {
        for (int i = 0; i < 500; ++i) {
            if (result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
            if (Client::connect(pipe_name_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void stop() { signal_.raise(); }

    // The server's result, once it has ended (nullopt when still running after `wait`).
    std::optional<vd::Result<void, IpcError>> result(std::chrono::milliseconds wait) {
        if (result_.wait_for(wait) != std::future_status::ready) return std::nullopt;
        if (!taken_) taken_.emplace(result_.get());
        return taken_;
    }

    TestHandler& handler() { return *handler_; }

private:
    std::string pipe_name_;
    std::unique_ptr<vd::async::Runtime> runtime_;
    std::shared_ptr<TestHandler> handler_;
    vd::async::ShutdownSignal signal_;
    std::future<vd::Result<void, IpcError>> result_;
    std::optional<vd::Result<void, IpcError>> taken_;
};

}  // namespace vd::ipc::testing
