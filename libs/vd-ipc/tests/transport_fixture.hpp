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
#include "vd/ipc/frame.hpp"

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace vd::ipc::testing {

// Stands in for the service: ping answers pong; `about` tells the caller how
// the server saw it; `status` answers once release_status() is called;
// `process_list` never answers; `startup_list` answers more than a frame
// holds; `advanced_state` answers a list longer than a frame holds; the rest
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
        if (std::holds_alternative<Call::Status>(call)) {
            co_await status_gate_rx_.wait();
            co_return Reply{Reply::Done{}};
        }
        if (std::holds_alternative<Call::ProcessList>(call)) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await timer.async_wait(vd::async::use_task);
            co_return Reply{Reply::Done{}};
        }
        if (std::holds_alternative<Call::StartupList>(call)) {
            co_return error_reply(vd::ErrorCode::internal, std::string(MAX_FRAME_LEN, 'x'));
        }
        if (std::holds_alternative<Call::AdvancedState>(call)) co_return Reply{long_power_plan_list()};
        co_return error_reply(vd::ErrorCode::internal, "esta función no está disponible todavía");
    }
    void release_status() { status_gate_.raise(); }
    static AdvancedState long_power_plan_list() {
        AdvancedState state;
        for (int i = 0; i < 20000; ++i)
            state.power_plans.push_back({fmt::format("{:08x}-0000-0000-0000-000000000000", i),
                                         fmt::format("Plan de energía {}", i), i == 0});
        state.hiberfil_bytes = 1u << 30;
        return state;
    }
    std::atomic<int> calls = 0;

private:
    vd::async::ShutdownSignal status_gate_;
    vd::async::ShutdownReceiver status_gate_rx_ = status_gate_.subscribe();
};

// A server on its own runtime, serving one socket path in a temporary folder.
class RunningServer {
public:
    explicit RunningServer(std::string pipe_name, std::function<void()> start_background = {},
                           ServerOptions options = {})
        : pipe_name_(std::move(pipe_name)) {
        runtime_ = std::move(vd::async::Runtime::create({.worker_threads = 4})).value();
        handler_ = std::make_shared<TestHandler>();
        auto rx = signal_.subscribe();
        result_ = std::async(std::launch::async, [this, rx, start = std::move(start_background), options]() mutable {
            return runtime_->block_on(serve_pipe(handler_, pipe_name_, std::move(rx), std::move(start), options));
        });
    }
    ~RunningServer() {
        stop();
        if (result_.valid()) result_.wait_for(std::chrono::seconds(5));
        runtime_->shutdown();
    }

    // Waits until the socket listens (or the server has ended). Seen in
    // /proc/net/unix rather than by connecting, so no connection of the
    // test's own is still being served when the test starts.
    bool wait_listening() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            if (result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
            if (listening()) return true;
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
    bool listening() const {
        std::ifstream table("/proc/net/unix");
        std::string line;
        while (std::getline(table, line)) {
            if (!line.ends_with(" " + pipe_name_)) continue;
            std::istringstream fields(line);
            std::string slot, refs, protocol, flags;
            fields >> slot >> refs >> protocol >> flags;
            if (flags == "00010000") return true;  // __SO_ACCEPTCON: listen() has been called
        }
        return false;
    }

    std::string pipe_name_;
    std::unique_ptr<vd::async::Runtime> runtime_;
    std::shared_ptr<TestHandler> handler_;
    vd::async::ShutdownSignal signal_;
    std::future<vd::Result<void, IpcError>> result_;
    std::optional<vd::Result<void, IpcError>> taken_;
};

}  // namespace vd::ipc::testing
