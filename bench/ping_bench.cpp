// Ping round trips over the service's socket with 1 and 64 concurrent
// clients, beside a plain blocking Unix-socket echo server (one thread per
// connection) that answers each request frame with a frame of the pong's size.
// Prints requests per second, p50 and p99 of each, and their ratios.
//
//   ping_bench [seconds per measurement, default 2]

#include "vd/async/runtime.hpp"
#include "vd/base/log.hpp"
#include "vd/ipc/client.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/ipc/server.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Both servers get this same text through vd::ipc::Client, so the baseline has to speak the
// client's framing and the client's own cost falls on both sides.
constexpr std::string_view ping_request = R"({"id":1,"call":{"method":"ping"}})";
// Its length is what counts: it sizes the baseline's reply and is what measure() checks each
// answer against. At 32 bytes, the baseline's whole frame is 36.
constexpr std::string_view pong_response = R"({"id":1,"reply":{"type":"pong"}})";

// Answers at once without looking at the request, so the ping figures hold the cost of the
// service's transport, codec and scheduling rather than of any work.
class PingHandler final : public vd::ipc::RequestHandler {
public:
    vd::async::Task<vd::ipc::Reply> handle(vd::ipc::Request, vd::ipc::ClientInfo) override {
        co_return vd::ipc::Reply{vd::ipc::Reply::Pong{}};
    }
};

// A stream socket may hand over fewer bytes than asked, so this loops until n have arrived. End of
// stream and errors both give false; n of 0 gives true without touching the socket.
bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The baseline: a thread per connection reading frames and answering each
// with a frame as long as the pong response.
class EchoServer {
public:
    explicit EchoServer(std::string path) : path_(std::move(path)) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        ::unlink(path_.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, SOMAXCONN) != 0) {
            std::perror("echo server");
            std::exit(1);
        }
        // The loop ends when accept4 fails, which the destructor brings about by shutting the
        // listening socket down.
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                // Takes only the descriptor, by value, because a detached thread may outlive the
                // EchoServer. It ends when its client disconnects.
                std::thread([fd] {
                    // Built once per connection: a 4-byte length in host byte order, then the
                    // body, so that each answer costs a single send.
                    std::string reply(4 + pong_response.size(), '\0');
                    const auto n = static_cast<std::uint32_t>(pong_response.size());
                    std::memcpy(reply.data(), &n, 4);
                    std::memcpy(reply.data() + 4, pong_response.data(), pong_response.size());
                    std::string body;
                    for (;;) {
                        std::uint32_t len = 0;
                        if (!read_all(fd, reinterpret_cast<char*>(&len), 4)) break;
                        // The body is never looked at, but must be drained so the next read starts
                        // on a length. The string keeps its capacity, so requests of equal size
                        // allocate only once.
                        body.resize(len);
                        if (!read_all(fd, body.data(), len)) break;
                        // MSG_NOSIGNAL turns a write to a departed client into an error here
                        // instead of a SIGPIPE that would end the benchmark.
                        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    // The shutdown must come first: on Linux, close alone does not wake a thread blocked in
    // accept, and the join would then wait forever.
    ~EchoServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        acceptor_.join();
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int listen_fd_ = -1;
    std::thread acceptor_;
};

struct Figures {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// `clients` threads, each on its own connection, calling for `duration`.
Figures measure(const std::string& endpoint, int clients, std::chrono::milliseconds duration) {
    // One vector per client, all made before any thread starts, so each thread fills its own
    // without a lock; they are merged only after the joins.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<bool> go = false, stop = false;
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            auto c = vd::ipc::Client::connect(endpoint);
            if (!c) {
                fmt::print(stderr, "connect: {}\n", vd::ipc::ipc_error_display(c.error()));
                std::exit(1);
            }
            for (int w = 0; w < 200; ++w) (void)c->call(ping_request);  // warm-up
            // Counted after the warm-up, so the clock starts only once every client is connected
            // and has made its untimed calls.
            ++ready;
            while (!go) std::this_thread::yield();
            auto& mine = latencies[i];
            // Room for 1,048,576 samples, so that growing the vector does not disturb the timed
            // loop below that count.
            mine.reserve(1 << 20);
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = Clock::now();
                auto r = c->call(ping_request);
                auto t1 = Clock::now();
                if (!r || r->size() != pong_response.size()) {
                    fmt::print(stderr, "bad answer\n");
                    std::exit(1);
                }
                mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read before go is set, so no counted request can begin ahead of the clock.
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads) t.join();
    // Taken after the joins, since requests in flight when stop is set still count; the divisor is
    // therefore the real span, a little over `duration`.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.per_second = static_cast<double>(all.size()) / seconds;
    // With 1,000 sorted samples, p50 is the one at index 500 and p99 the one at index 990.
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // Fractions work: 0.5 gives 500 ms.
    const auto duration = std::chrono::milliseconds(
        static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
    vd::log::set_filter("warn");

    // mkdtemp writes the chosen name over the X's, hence a writable array. The short path also
    // keeps the socket names well within sun_path.
    char tmpl[] = "/tmp/vd-ping-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = tmpl;
    const std::string ping_path = (dir / "ping.sock").string();
    const std::string echo_path = (dir / "echo.sock").string();

    vd::async::Runtime::Options options;
    if (const char* w = std::getenv("VD_BENCH_WORKERS")) options.worker_threads = std::strtoul(w, nullptr, 10);
    auto runtime = std::move(vd::async::Runtime::create(options)).value();
    vd::async::ShutdownSignal signal;
    // block_on holds its thread until the server ends, so it gets one of its own. It borrows
    // runtime, ping_path and signal, which must outlive it.
    auto server = std::async(std::launch::async, [&] {
        return runtime->block_on(vd::ipc::serve_pipe(std::make_shared<PingHandler>(), ping_path, signal.subscribe()));
    });
    while (!vd::ipc::Client::connect(ping_path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EchoServer echo(echo_path);

    fmt::print("ping over the pipe server vs. a plain Unix-socket echo server ({} worker threads, {} ms each)\n",
               runtime->worker_count(), duration.count());
    fmt::print("{:>8} {:>6} {:>12} {:>10} {:>10}\n", "clients", "server", "requests/s", "p50 us", "p99 us");
    for (int clients : {1, 64}) {
        auto e = measure(echo_path, clients, duration);
        auto p = measure(ping_path, clients, duration);
        fmt::print("{:>8} {:>6} {:>12.0f} {:>10.1f} {:>10.1f}\n", clients, "echo", e.per_second, e.p50_us, e.p99_us);
        fmt::print("{:>8} {:>6} {:>12.0f} {:>10.1f} {:>10.1f}\n", clients, "ping", p.per_second, p.p50_us, p.p99_us);
        // For p50 lower is better, for throughput higher: 30 us against the baseline's 20 us
        // prints 1.50 and meets the first goal.
        fmt::print("{:>8} ratios: p50 ping/echo {:.2f} (goal <= 2.00), throughput ping/echo {:.2f} (goal >= 0.80)\n",
                   clients, p.p50_us / e.p50_us, p.per_second / e.per_second);
    }

    // The order matters: the signal tells serve_pipe to finish, the wait lets block_on return, and
    // only then is the runtime shut down.
    signal.raise();
    server.wait();
    runtime->shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
