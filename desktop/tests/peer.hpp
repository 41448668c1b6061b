#pragma once
// A scripted service for the desktop's tests: it listens on a private socket,
// reads one request frame per connection, keeps the request's body, and
// answers with the bytes it was given (a whole response frame, a broken one,
// or nothing) before it closes the connection.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vd/base/unique_fd.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/ipc/frame.hpp"

namespace vd::desktop::test {

// Polls `done` until it holds; the bound only ends a hang.
template <class F>
bool wait_until(F&& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

inline std::string frame_of(std::string_view body) {
    const auto header = ipc::detail::encode_length(static_cast<std::uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(body);
}

inline std::string reply_frame(const ipc::Reply& reply, std::uint64_t id = 1) {
    return frame_of(ipc::response_text(id, reply));
}

class Peer {
public:
    // `answer`: the bytes sent back on every connection.
    // `backlog`: connections the socket queues before it reports itself busy;
    // a `paused` peer accepts nothing until resume().
    Peer(const std::filesystem::path& socket, std::string answer, int backlog = 16, bool paused = false)
        : path_(socket.string()), answer_(std::move(answer)), paused_(paused) {
        listener_ = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        ::unlink(path_.c_str());
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), backlog) != 0) {
            listener_ = unique_fd();
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::unlink(path_.c_str());
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool listening() const { return static_cast<bool>(listener_); }
    void resume() { paused_ = false; }
    void set_answer(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // The request bodies received, in order.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

private:
    static bool read_exact(int fd, char* buf, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::recv(fd, buf + done, n - done, 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    void serve() {
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pollfd p{listener_.get(), POLLIN, 0};
            // The timeout only lets the loop see the stop flag.
            if (::poll(&p, 1, 20) <= 0) continue;
            unique_fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            ++connections_;
            std::array<unsigned char, 4> header{};
            std::string body;
            if (read_exact(conn.get(), reinterpret_cast<char*>(header.data()), 4)) {
                body.resize(ipc::detail::decode_length(header));
                if (!read_exact(conn.get(), body.data(), body.size())) body.clear();
            }
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(body);
                answer = answer_;
            }
            std::size_t sent = 0;
            while (sent < answer.size()) {
                ssize_t n = ::send(conn.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    std::string path_;
    unique_fd listener_;
    std::mutex mutex_;  // guards answer_ and requests_
    std::string answer_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
    std::atomic<bool> paused_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vd::desktop::test
