/*
 * Implements the blocking client end of the pipe: it turns a pipe name into a Unix socket path,
 * connects, and exchanges length-prefixed frames. Client::call sends one body and then waits for
 * one frame, so requests on a connection go strictly one after another. Transport failures come
 * back as IpcError values. After an error partway through a frame, the two ends no longer agree on
 * where the next one starts, so the connection should be dropped and not reused.
 */
#include "vd/ipc/client.hpp"

#include "vd/base/os_error.hpp"
#include "vd/ipc/frame.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vd::ipc {

namespace {

IpcError errno_error(int err) { return IpcError::io(vd::os_error_text(err)); }

// Fills `buf` from the socket; returns the bytes read before the end of the stream.
vd::Result<std::size_t, IpcError> read_full(int fd, char* buf, std::size_t len) {
    // A short count means the stream ended early, and each caller decides what that means. A reset
    // connection counts as an end too, while an interrupted call is simply repeated. With `len` 0
    // the loop never runs, so an empty body needs no read.
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::recv(fd, buf + done, len - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == ECONNRESET || errno == EPIPE) {
            break;
        } else {
            return vd::fail(errno_error(errno));
        }
    }
    return done;
}

}  // namespace

// Accepts either a prefixed name, which becomes an entry directly inside pipe_socket_dir, or an
// absolute path, which is returned unchanged. Relative paths are refused.
vd::Result<std::string, IpcError> endpoint_socket_path(std::string_view pipe_name) {
    if (pipe_name.starts_with(pipe_name_prefix)) {
        std::string_view name = pipe_name.substr(pipe_name_prefix.size());
        // The rest must be a single path component, or it could lead out of the directory. A NUL
        // is refused because C path functions would stop at it and use a shorter name.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
            name.find('\0') != std::string_view::npos) {
            return vd::fail(IpcError::io(fmt::format("nombre de canal no válido: {}", pipe_name)));
        }
        return fmt::format("{}/{}", pipe_socket_dir, name);
    }
    if (pipe_name.starts_with('/') && pipe_name.find('\0') == std::string_view::npos) {
        return std::string(pipe_name);
    }
    return vd::fail(IpcError::io(fmt::format("nombre de canal no válido: {}", pipe_name)));
}

// Gives the per-user socket path, or nothing for root, for a name without the prefix, or when
// XDG_RUNTIME_DIR is unset or relative. The path from endpoint_socket_path is used only to
// validate the name.
std::optional<std::string> user_socket_path(std::string_view pipe_name) {
    if (::geteuid() == 0 || !pipe_name.starts_with(pipe_name_prefix)) return std::nullopt;
    auto mapped = endpoint_socket_path(pipe_name);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!mapped || runtime == nullptr || runtime[0] != '/') return std::nullopt;
    return fmt::format("{}/veldrin/{}", runtime, pipe_name.substr(pipe_name_prefix.size()));
}

// Creates only the last directory level, so its parent must exist. An existing directory is
// accepted at first and then goes through the same checks as a new one.
vd::Result<void, IpcError> ensure_user_socket_dir(const std::string& socket_path) {
    const std::string dir = socket_path.substr(0, socket_path.rfind('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return vd::fail(IpcError::io(vd::os_error(errno, dir)));
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
    // test even if it points to a directory.
    if (::lstat(dir.c_str(), &st) != 0) return vd::fail(IpcError::io(vd::os_error(errno, dir)));
    // Any group or other permission bit is enough to refuse: 0750 & 0077 leaves 0050, while 0700
    // leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        return vd::fail(IpcError::io(fmt::format("{} no es una carpeta privada de este usuario", dir)));
    }
    return {};
}

vd::Result<Client, IpcError> Client::connect(std::string_view pipe_name,
                                             std::chrono::milliseconds busy_timeout) {
    auto path = endpoint_socket_path(pipe_name);
    if (!path) return vd::fail(std::move(path).error());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Keeps one byte for the terminating NUL, which comes from the zeroed `addr` as memcpy copies
    // none. With Linux's 108-byte field, 107 bytes fit and 108 are refused.
    if (path->size() >= sizeof(addr.sun_path)) {
        return vd::fail(IpcError::io(fmt::format("ruta de socket demasiado larga: {}", *path)));
    }
    std::memcpy(addr.sun_path, path->data(), path->size());
    const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
    // Each attempt uses a new socket, closed by unique_fd when the attempt fails. Only EAGAIN and
    // EINTR are retried, so a missing socket file fails at once, and a zero timeout still allows
    // one attempt.
    for (;;) {
        unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return vd::fail(errno_error(errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            return Client(std::move(fd));
        }
        // Copied at once, because later calls may overwrite errno.
        const int err = errno;
        // A full queue of waiting connections is the server being busy.
        if ((err == EAGAIN || err == EINTR) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        return vd::fail(errno_error(err));
    }
}

vd::Result<void, IpcError> Client::send(std::string_view body) {
    if (body.size() > MAX_FRAME_LEN) return vd::fail(IpcError::message_too_large(body.size()));
    const auto header = detail::encode_length(static_cast<std::uint32_t>(body.size()));
    // iovec has no const form; the casts are sound because sendmsg only reads these buffers.
    iovec parts[2] = {{const_cast<unsigned char*>(header.data()), header.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    std::size_t left = header.size() + body.size();
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return vd::fail(errno_error(errno));
        }
        if (n == 0) return vd::fail(IpcError::io(write_zero_text));
        left -= static_cast<std::size_t>(n);
        // Step past what was taken.
        auto taken = static_cast<std::size_t>(n);
        // Example: a 10-byte body makes 14 bytes in all. If 6 are taken, the 4-byte header is used
        // up and dropped, the body pointer moves on by 2, and 8 bytes remain.
        while (taken > 0 && msg.msg_iovlen > 0) {
            auto& part = msg.msg_iov[0];
            std::size_t step = std::min(taken, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + step;
            part.iov_len -= step;
            taken -= step;
            if (part.iov_len == 0) {
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
        }
    }
    return {};
}

vd::Result<std::string, IpcError> Client::receive() {
    std::array<unsigned char, 4> header{};
    auto got = read_full(fd_.get(), reinterpret_cast<char*>(header.data()), header.size());
    if (!got) return vd::fail(std::move(got).error());
    // Covers both no bytes at all and a partial length field; an end inside the body gets
    // early_eof_text instead.
    if (*got < header.size()) return vd::fail(IpcError::io(service_closed_text));
    const std::uint32_t length = detail::decode_length(header);
    // Must come before the allocation below, which reserves the whole announced length at once.
    // The refused body stays unread in the socket.
    if (length > MAX_FRAME_LEN) return vd::fail(IpcError::message_too_large(length));
    std::string body(length, '\0');
    auto body_got = read_full(fd_.get(), body.data(), body.size());
    if (!body_got) return vd::fail(std::move(body_got).error());
    if (*body_got < body.size()) return vd::fail(IpcError::io(early_eof_text));
    return body;
}

// Asks the kernel, not the peer, so the answer does not depend on anything sent over the pipe. An
// empty result means unknown and must not be taken for uid 0.
std::optional<uint32_t> Client::server_uid() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

// Returns the reply as raw text; matching its id to the request is left to the caller. Nothing is
// read if sending fails.
vd::Result<std::string, IpcError> Client::call(std::string_view body) {
    auto sent = send(body);
    if (!sent) return vd::fail(std::move(sent).error());
    return receive();
}

}  // namespace vd::ipc
