/*
 * Sends one request to the service over a Unix socket and turns the outcome into a reply or a text
 * for the user. call_done narrows call, which rests on exchange; exchange resolves the endpoint,
 * connects with retries while the server is busy, checks who holds the other end and only then
 * writes the request. The pid of a service started in portable mode is shared through an atomic,
 * since the peer check can run on another thread than the one that sets it.
 */
#include "pipe_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "vd/base/os_error.hpp"
#include "vd/base/utf8.hpp"
#include "vd/desktop/codec.hpp"
#include "vd/ipc/client.hpp"
#include "portable.hpp"
#include "process.hpp"

namespace vd::desktop {

namespace {

std::atomic<pid_t> portable_pid{0};

ipc::IpcError io_errno(int err) { return ipc::IpcError::io(vd::os_error_text(err)); }

vd::Result<void, ipc::IpcError> check_peer(int fd) {
    // The kernel fills in these credentials, so they do not depend on anything the peer sends.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return vd::fail(ipc::IpcError::io("no se pudo saber quién atiende el canal del servicio"));
    }
    if (cred.uid == 0) return {};
    const pid_t child = portable_pid.load();
    // The child has to match by pid and also run as our effective user. While no child is recorded
    // the pid is 0, and the first test keeps this branch closed.
    if (child > 0 && cred.pid == child && cred.uid == ::geteuid()) return {};
    return vd::fail(ipc::IpcError::io(fmt::format(
        "el canal del servicio lo atiende un proceso que no es de confianza (usuario {}, proceso {})", cred.uid,
        cred.pid)));
}

}  // namespace

std::string endpoint() {
    const char* value = std::getenv("VELDRIN_ENDPOINT");
    if (value != nullptr && vd::is_valid_utf8(value)) return value;
    if (portable_marked(own_folder())) {
        // When no path comes back for this user, the plain default below still applies.
        if (auto own = ipc::user_socket_path(default_endpoint)) return *own;
    }
    return std::string(default_endpoint);
}

void set_portable_service_pid(pid_t pid) { portable_pid.store(pid); }
pid_t portable_service_pid() { return portable_pid.load(); }

vd::Result<unique_fd, int> connect_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, to keep room for the terminating zero that the zeroed struct
    // already holds: with Linux's 108 bytes, 107 characters fit and 108 do not.
    if (path.size() >= sizeof(addr.sun_path)) return vd::fail(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Non-blocking while connecting: a full queue of waiting connections then
    // reports EAGAIN (the busy pipe) instead of blocking.
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return vd::fail(errno);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return vd::fail(errno);
    // Only the connect is non-blocking; the caller gets the socket back in blocking mode.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return vd::fail(errno);
    return fd;
}

vd::Result<ipc::Reply, ipc::IpcError> exchange(const ipc::Call& call, const PipeOptions& options) {
    auto path = ipc::endpoint_socket_path(endpoint());
    if (!path) return vd::fail(std::move(path).error());
    unique_fd fd;
    for (int attempt = 0;; ++attempt) {
        auto connected = options.connect(*path);
        if (connected) {
            fd = std::move(*connected);
            break;
        }
        // Busy is the one failure that earns another try. With 50 retries and 20 ms between them,
        // the loop makes up to 51 attempts and sleeps about one second in all; any other errno
        // ends it at once.
        if (connected.error() == EAGAIN && attempt < busy_retries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options.busy_wait_ms));
            continue;
        }
        return vd::fail(io_errno(connected.error()));
    }
    // Has to stay ahead of the request, so that a refused peer receives nothing.
    VD_TRYV(check_peer(fd.get()));

    // Every connection carries one request, so its id is always the first.
    std::string body;
    body.reserve(128);
    write_request(ipc::Request{1, call}, body);
    ipc::Client client = ipc::Client::adopt(std::move(fd));
    const std::string answer = VD_TRY(client.call(body));
    auto response = read_response(answer);
    if (!response) return vd::fail(ipc::IpcError::format(std::move(response).error()));
    return std::move(response->reply);
}

CallResult call(const ipc::Call& c, const PipeOptions& options) {
    auto reply = exchange(c, options);
    if (!reply) return vd::fail(ipc::ipc_error_display(reply.error()));
    if (auto* error = std::get_if<ipc::Reply::Error>(&reply->value)) {
        const auto code = error_code_from_wire(error->code);
        // The result carries text alone, so these two codes survive as a prefix: the message "x"
        // becomes "needs_admin: x".
        if (code == ErrorCode::needs_admin || code == ErrorCode::service_not_elevated) {
            return vd::fail("needs_admin: " + error->message);
        }
        return vd::fail(std::move(error->message));
    }
    return std::move(*reply);
}

vd::Result<void, std::string> call_done(const ipc::Call& c, const PipeOptions& options) {
    auto reply = call(c, options);
    if (!reply) return vd::fail(std::move(reply).error());
    if (std::holds_alternative<ipc::Reply::Done>(reply->value)) return {};
    return vd::fail(unexpected_reply(*reply));
}

std::string unexpected_reply(const ipc::Reply& reply) {
    return "respuesta inesperada del servicio: " + reply_debug(reply);
}

}  // namespace vd::desktop
