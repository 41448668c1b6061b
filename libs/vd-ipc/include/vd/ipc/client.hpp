#pragma once
// A small blocking client of the pipe: connect (retrying while the server is
// busy), send one frame, read one frame. For tests, benches and the desktop.

#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/ipc/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vd::ipc {

// The socket path behind a pipe name: `\\.\pipe\NAME` is /run/veldrin/NAME and
// an absolute path stands as it is. Anything else, and a NAME that could leave
// the socket folder, is refused.
vd::Result<std::string, IpcError> endpoint_socket_path(std::string_view pipe_name);

inline constexpr std::string_view pipe_name_prefix = R"(\\.\pipe\)";
inline constexpr std::string_view pipe_socket_dir = "/run/veldrin";

// Where a portable copy run by an ordinary user serves `\\.\pipe\NAME`: that
// user cannot create /run/veldrin, so the socket is $XDG_RUNTIME_DIR/veldrin/NAME,
// in a folder only that user reaches. None for root, for a pipe name of
// another form, or without an absolute XDG_RUNTIME_DIR.
std::optional<std::string> user_socket_path(std::string_view pipe_name);

// Makes the folder of a user socket (mode 0700) or checks the one there: a
// folder of this user, never a link.
vd::Result<void, IpcError> ensure_user_socket_dir(const std::string& socket_path);

class Client {
public:
    // Connects to the server of `pipe_name`; while the server is busy (its
    // queue of waiting connections is full) it retries until `busy_timeout`.
    static vd::Result<Client, IpcError> connect(std::string_view pipe_name,
                                                std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

    // A socket its owner connected itself (with its own retry rules).
    static Client adopt(unique_fd fd) { return Client(std::move(fd)); }

    vd::Result<void, IpcError> send(std::string_view body);
    // One frame; the end of the stream here is "el servicio cerró la conexión".
    vd::Result<std::string, IpcError> receive();
    // send, then receive.
    vd::Result<std::string, IpcError> call(std::string_view body);

    int fd() const { return fd_.get(); }

    // The user id of the server process (SO_PEERCRED), so a caller can insist
    // on a server run by root; nullopt when the system does not say.
    std::optional<uint32_t> server_uid() const;

private:
    explicit Client(unique_fd fd) : fd_(std::move(fd)) {}
    unique_fd fd_;
};

}  // namespace vd::ipc
