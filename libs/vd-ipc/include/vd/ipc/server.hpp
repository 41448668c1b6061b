#pragma once
// The pipe server: a Unix stream socket that every local user may open. Each
// connection is a task of its own; the requests of one connection are handled
// one after another, connections concurrently.

#include "vd/async/shutdown.hpp"
#include "vd/async/task.hpp"
#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/base/version.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/error.hpp"
#include "vd/ipc/reply.hpp"

#include <asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vd::ipc {

// Who is on the other end of a connection, from the socket's peer
// credentials, taken once when the connection is accepted: what the client
// says about itself never counts.
struct ClientInfo {
    bool elevated = false;  // uid 0
    uint32_t uid = UINT32_MAX;
    uint32_t gid = UINT32_MAX;
    int32_t pid = 0;
    // When the peer process started, in clock ticks after boot (0: unknown);
    // with the pid it names the process even after the pid is reused.
    uint64_t start_ticks = 0;
    // The peer process itself where the kernel hands one out (SO_PEERPIDFD);
    // shared by the calls of the connection, closed with the last of them.
    std::shared_ptr<const vd::unique_fd> pidfd;
};

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual vd::async::Task<Reply> handle(Request request, ClientInfo client) = 0;
};

using Socket = asio::local::stream_protocol::socket;

inline constexpr std::string_view service_version = vd::kVersion;

// Connections cost a local user nothing and the service a descriptor each, so
// one user must not hold them all: the bounds of systemd's varlink servers.
inline constexpr std::size_t max_connections_per_uid = 1024;
inline constexpr std::size_t max_connections = 4096;

struct ServerOptions {
    std::size_t max_connections_per_uid = vd::ipc::max_connections_per_uid;
    std::size_t max_connections = vd::ipc::max_connections;
};

// The error text of a reply that would not fit in a frame; it goes out in its place.
inline constexpr std::string_view reply_too_large_text = "La respuesta es demasiado grande para enviarla.";

// Serves `pipe_name` until the shutdown signal is raised (or its channel
// closed). `start_background` runs once, before the listening socket exists,
// and a later failure of the socket does not undo it. Fails with Io when the
// socket cannot be created (another live server on the name included) or
// waiting for clients fails; running out of descriptors or memory is waited
// out. A connection beyond the bounds of `options` is closed at once.
vd::async::Task<vd::Result<void, IpcError>> serve_pipe(std::shared_ptr<RequestHandler> handler,
                                                       std::string pipe_name,
                                                       vd::async::ShutdownReceiver shutdown,
                                                       std::function<void()> start_background = {},
                                                       ServerOptions options = {});

// The loop of one connection; ends quietly at the end of the stream, with a
// warning on a transport error. A reply too large for a frame has its growing
// lists cut to fit (fit_reply); one whose fixed part alone is too large is
// logged and answered with the error `internal`, reply_too_large_text.
vd::async::Task<void> serve_connection(Socket socket, std::shared_ptr<RequestHandler> handler,
                                       ClientInfo client);

// The peer credentials of a connected socket, its start time and pidfd; a
// client whose credentials cannot be read is served as not elevated.
ClientInfo client_info(const Socket& socket);
inline bool client_is_elevated(const Socket& socket) { return client_info(socket).elevated; }

}  // namespace vd::ipc
