#include "vd/ipc/server.hpp"

#include "vd/async/runtime.hpp"
#include "vd/base/log.hpp"
#include "vd/base/os_error.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/ipc/client.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/ipc/fit.hpp"
#include "vd/ipc/frame.hpp"
#include "vd/platform/processes.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

namespace vd::ipc {

namespace {

// Linux 6.5; older C library headers lack the name.
#ifdef SO_PEERPIDFD
constexpr int peer_pidfd_option = SO_PEERPIDFD;
#else
constexpr int peer_pidfd_option = 77;
#endif

constexpr std::string_view transport_target = "vd_ipc::server::transport";
constexpr std::string_view service_target = "vd_service";

IpcError errno_error(std::string_view what, int err) {
    return IpcError::io(vd::os_error(err, what));
}

vd::Result<sockaddr_un, IpcError> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return vd::fail(IpcError::io(fmt::format("ruta de socket demasiado larga: {}", path)));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// The folder of the mapped pipe names: root's, readable by everyone, never a link.
vd::Result<void, IpcError> ensure_socket_dir() {
    const std::string dir(pipe_socket_dir);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return vd::fail(errno_error(dir, errno));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return vd::fail(errno_error(dir, errno));
    if (!S_ISDIR(st.st_mode)) return vd::fail(IpcError::io(fmt::format("{} no es una carpeta", dir)));
    // Every local user must reach the socket, whatever the umask made of the folder.
    if ((st.st_mode & 0777) != 0755 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0755) != 0)
        return vd::fail(errno_error(dir, errno));
    return {};
}

struct BoundSocket {
    unique_fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The first-instance rule: a socket at the path that answers belongs to a live
// server, and this one must not start; one that refuses is left over and is replaced.
vd::Result<void, IpcError> clear_stale_socket(const std::string& path, const sockaddr_un& addr) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return vd::fail(errno_error(path, errno));
    }
    if (!S_ISSOCK(st.st_mode)) {
        return vd::fail(IpcError::io(fmt::format("{} existe y no es un socket", path)));
    }
    unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return vd::fail(errno_error("socket", errno));
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS) {
        return vd::fail(IpcError::io(fmt::format("otro servidor ya escucha en {}", path)));
    }
    if (errno != ECONNREFUSED) return vd::fail(errno_error(path, errno));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return vd::fail(errno_error(path, errno));
    return {};
}

vd::Result<BoundSocket, IpcError> bind_listener(const std::string& path) {
    auto addr = socket_address(path);
    if (!addr) return vd::fail(std::move(addr).error());
    if (auto cleared = clear_stale_socket(path, *addr); !cleared) return vd::fail(std::move(cleared).error());

    BoundSocket bound;
    bound.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!bound.fd) return vd::fail(errno_error("socket", errno));
    // bind() does not replace a path: a server that won the race in between makes this fail.
    if (::bind(bound.fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return vd::fail(errno_error(path, errno));
    }
    // Every local user may connect, as the pipe's access list allows; a link
    // swapped in at the path is not followed.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return vd::fail(errno_error(path, err));
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        bound.dev = st.st_dev;
        bound.ino = st.st_ino;
    }
    if (::listen(bound.fd.get(), SOMAXCONN) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return vd::fail(errno_error(path, err));
    }
    return bound;
}

// Accept failures that say "not now" rather than "broken": running out of
// descriptors or memory must not end the service for every other client.
// Asio reports errno values in a category of its own, not std::system_category().
bool is_transient_accept_error(const std::error_code& ec) {
    const int v = ec.value();
    return (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
            v == EINTR || v == EPROTO);
}

// The connections being served, by peer uid; shared by the accept loop and
// every connection, each of which holds a Slot for its whole life.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionTable> table, std::uint32_t uid) : table_(std::move(table)), uid_(uid) {}
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (table_) table_->release(uid_);
        }

    private:
        std::shared_ptr<ConnectionTable> table_;
        std::uint32_t uid_;
    };

    explicit ConnectionTable(ServerOptions limits) : limits_(limits) {}

    // A slot for one more connection of `uid`, or the reason there is none.
    std::variant<Slot, std::string> admit(std::uint32_t uid) {
        std::lock_guard lock(mutex_);
        if (total_ >= limits_.max_connections) {
            return fmt::format("el servicio ya tiene {} conexiones abiertas", total_);
        }
        std::size_t& mine = by_uid_[uid];
        if (mine >= limits_.max_connections_per_uid) {
            return fmt::format("el usuario {} ya tiene {} conexiones abiertas", uid, mine);
        }
        ++mine;
        ++total_;
        return Slot(shared_from_this(), uid);
    }

private:
    void release(std::uint32_t uid) {
        std::lock_guard lock(mutex_);
        --total_;
        auto it = by_uid_.find(uid);
        if (it != by_uid_.end() && --it->second == 0) by_uid_.erase(it);
    }

    const ServerOptions limits_;
    std::mutex mutex_;  // guards by_uid_ and total_
    std::unordered_map<std::uint32_t, std::size_t> by_uid_;
    std::size_t total_ = 0;
};

// A connection that holds its place in the table until it ends.
async::Task<void> serve_admitted(Socket socket, std::shared_ptr<RequestHandler> handler, ClientInfo client,
                                 [[maybe_unused]] ConnectionTable::Slot slot) {
    co_await serve_connection(std::move(socket), std::move(handler), client);
}

using Acceptor = asio::local::stream_protocol::acceptor;

// Touched only on the strand of its acceptor.
struct Listener {
    Listener(asio::strand<async::Executor> strand) : acceptor(strand) {}
    Acceptor acceptor;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool stopping = false;

    void close() {
        std::error_code ignored;
        acceptor.close(ignored);
        // Remove the socket file only while it is still the one this server made.
        struct stat st{};
        if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
            ::unlink(path.c_str());
        }
        path.clear();
    }
};

async::Task<vd::Result<void, IpcError>> accept_loop(std::shared_ptr<Listener> listener,
                                                    std::shared_ptr<RequestHandler> handler,
                                                    async::Executor connections, ServerOptions options) {
    auto table = std::make_shared<ConnectionTable>(options);
    // One warning per run of failures: the retries come ten times a second.
    bool failing = false;
    for (;;) {
        // A stop that came before this wait started finds it here.
        if (listener->stopping) {
            listener->close();
            co_return vd::Result<void, IpcError>{};
        }
        // Each connection lives on one worker for its whole life.
        auto worker = async::next_executor(connections);
        auto [ec, socket] = co_await listener->acceptor.async_accept(worker, asio::experimental::as_tuple(async::use_task));
        if (listener->stopping) {
            listener->close();
            co_return vd::Result<void, IpcError>{};
        }
        if (ec) {
            if (is_transient_accept_error(ec)) {
                if (!std::exchange(failing, true)) {
                    vd::log::warn(transport_target, "no se pudo aceptar una conexión: {}", ec.message());
                }
                asio::steady_timer pause(listener->acceptor.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::experimental::as_tuple(async::use_task));
                continue;
            }
            listener->close();
            co_return vd::fail(IpcError::io(ec));
        }
        failing = false;
        const ClientInfo client = client_info(socket);
        auto slot = table->admit(client.uid);
        if (auto* refused = std::get_if<std::string>(&slot)) {
            vd::log::warn(transport_target, "conexión rechazada: {}", *refused);
            continue;  // the socket closes here
        }
        async::spawn_detached(worker, serve_admitted(std::move(socket), handler, client,
                                                     std::move(std::get<ConnectionTable::Slot>(slot))));
    }
}

async::Task<void> watch_shutdown(async::ShutdownReceiver shutdown, std::weak_ptr<Listener> weak,
                                 asio::strand<async::Executor> strand) {
    co_await shutdown.wait();
    asio::post(strand, [weak] {
        if (auto listener = weak.lock()) {
            listener->stopping = true;
            std::error_code ignored;
            listener->acceptor.cancel(ignored);
        }
    });
}

}  // namespace

ClientInfo client_info(const Socket& socket) {
    ClientInfo info;
    ucred cred{};
    socklen_t len = sizeof cred;
    auto& s = const_cast<Socket&>(socket);
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return info;
    }
    info.uid = cred.uid;
    info.gid = cred.gid;
    info.pid = cred.pid;
    info.elevated = cred.pid != 0 && cred.uid == 0;
    if (cred.pid <= 0) return info;
    int pidfd = -1;
    socklen_t fd_len = sizeof pidfd;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, peer_pidfd_option, &pidfd, &fd_len) == 0 && pidfd >= 0) {
        info.pidfd = std::make_shared<const vd::unique_fd>(pidfd);
    }
    // Read after the pidfd is held: a live pidfd keeps the pid from being
    // reused, so the start time is the peer's own.
    if (auto ticks = vd::platform::process_start_ticks(static_cast<std::uint32_t>(cred.pid))) {
        info.start_ticks = *ticks;
    }
    // A peer that has already exited may have left its pid to another process.
    pollfd exited{info.pidfd ? info.pidfd->get() : -1, POLLIN, 0};
    if (info.pidfd && ::poll(&exited, 1, 0) != 0) info.start_ticks = 0;
    return info;
}

// A reading error quotes what it found, so a 1 MiB string in a request would
// make a reply too large for its frame and leave the client without an answer.
// Long texts keep their start and their position and lose the middle.
std::string bad_request_message(std::string text) {
    constexpr std::size_t keep = 4096;
    if (text.size() <= 2 * keep) return text;
    std::size_t head = keep;
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
    // What was expected and where: the end of the text after the quoted value.
    std::size_t tail = text.rfind(", expected ");
    if (tail == std::string::npos || tail < head) tail = text.rfind(" at line ");
    if (tail == std::string::npos || tail < head) tail = text.size();
    std::string out = text.substr(0, head);
    out += "…";
    out += std::string_view(text).substr(tail);
    return out;
}

async::Task<void> serve_connection(Socket socket, std::shared_ptr<RequestHandler> handler, ClientInfo client) {
    for (;;) {
        auto frame = co_await read_frame(socket);
        if (!frame) {
            vd::log::warn(transport_target, "conexión cerrada con error: {}", ipc_error_display(frame.error()));
            co_return;
        }
        if (!frame->has_value()) co_return;  // the client has finished

        std::uint64_t id = 0;
        Reply reply;
        {
            auto request = read_request(**frame);
            if (!request) {
                reply = error_reply(ErrorCode::bad_request, bad_request_message(request.error().text()));
            } else {
                id = request->id;
                // Not a temporary inside the co_await: GCC 12 mishandles
                // temporaries with destructors there.
                auto pending = handler->handle(std::move(*request), client);
                reply = co_await std::move(pending);
            }
        }
        frame->reset();

        std::string out;
        out.reserve(128);
        write_response(id, reply, out);
        if (out.size() > MAX_FRAME_LEN) {
            if (const std::size_t left_out = fit_reply(id, reply); left_out > 0) {
                vd::log::info(transport_target, "la respuesta ({} bytes) no cabía en un mensaje; se omiten {} elementos",
                              out.size(), left_out);
                out.clear();
                write_response(id, reply, out);
            }
        }
        if (out.size() > MAX_FRAME_LEN) {
            vd::log::warn(transport_target, "la respuesta ({} bytes) no cabe en un mensaje; se responde con un error",
                          out.size());
            out.clear();
            write_response(id, error_reply(vd::ErrorCode::internal, std::string(reply_too_large_text)), out);
        }
        reply = Reply{};
        auto written = co_await write_frame(socket, out);
        if (!written) {
            vd::log::warn(transport_target, "conexión cerrada con error: {}", ipc_error_display(written.error()));
            co_return;
        }
    }
}

async::Task<vd::Result<void, IpcError>> serve_pipe(std::shared_ptr<RequestHandler> handler, std::string pipe_name,
                                                   async::ShutdownReceiver shutdown,
                                                   std::function<void()> start_background, ServerOptions options) {
    vd::log::info(service_target, "Veldrin service {} escuchando en {}", service_version, pipe_name);
    // Once per server, before the socket exists; a failure below does not undo it.
    if (start_background) start_background();

    auto path = endpoint_socket_path(pipe_name);
    if (!path) co_return vd::fail(std::move(path).error());
    if (pipe_name.starts_with(pipe_name_prefix)) {
        if (auto dir = ensure_socket_dir(); !dir) co_return vd::fail(std::move(dir).error());
    }
    auto bound = bind_listener(*path);
    if (!bound) co_return vd::fail(std::move(bound).error());

    const auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto listener = std::make_shared<Listener>(strand);
    listener->path = *path;
    listener->dev = bound->dev;
    listener->ino = bound->ino;
    std::error_code ec;
    listener->acceptor.assign(asio::local::stream_protocol(), bound->fd.release(), ec);
    if (ec) {
        listener->close();
        co_return vd::fail(IpcError::io(ec));
    }

    async::spawn_detached(executor, watch_shutdown(shutdown, listener, strand));
    // The accept loop runs on the listener's strand, as does the shutdown's
    // cancellation, so the two never touch the acceptor at once.
    auto loop =
        asio::co_spawn(strand, accept_loop(listener, std::move(handler), executor, options), async::use_task);
    auto result = co_await std::move(loop);
    co_return result;
}

}  // namespace vd::ipc
