#pragma once
// The desktop program's only road to the service: one connection per call,
// one request (id 1), one response. Blocking; the command layer runs it on
// the runtime's blocking pool.
//
// Trust: a server is accepted only when the peer of the socket is root or the
// service this program started itself in portable mode; anyone else could
// have put a socket at the path and would learn and answer our requests.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/error.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::desktop {

inline constexpr std::string_view default_endpoint = R"(\\.\pipe\veldrin-service)";
inline constexpr int busy_retries = 50;
inline constexpr int busy_wait_ms = 20;

// VELDRIN_ENDPOINT when set and valid UTF-8 (also when empty), else the
// default, which a portable copy run by an ordinary user finds in its runtime
// folder (as its service serves it); read afresh on every call.
std::string endpoint();

// The pid of the service that this program started in portable mode (0: none);
// its socket is trusted like root's.
void set_portable_service_pid(pid_t pid);
pid_t portable_service_pid();

// One attempt to connect to the socket at `path`: the connected socket, or the
// errno of the failure (EAGAIN is a busy server).
using ConnectAttempt = std::function<vd::Result<unique_fd, int>(const std::string& path)>;
vd::Result<unique_fd, int> connect_socket(const std::string& path);

struct PipeOptions {
    ConnectAttempt connect = connect_socket;
    // The wait between two attempts while the pipe is busy.
    int busy_wait_ms = vd::desktop::busy_wait_ms;
};

// The reply of one call (never `error`: that becomes its text), or the text.
using CallResult = vd::Result<ipc::Reply, std::string>;

CallResult call(const ipc::Call& call, const PipeOptions& options = {});
// For calls whose only good answer is `done`.
vd::Result<void, std::string> call_done(const ipc::Call& call, const PipeOptions& options = {});

// The exchange below the texts, for tests: the transport error, or the reply as it came.
vd::Result<ipc::Reply, ipc::IpcError> exchange(const ipc::Call& call, const PipeOptions& options = {});

// "respuesta inesperada del servicio: " + the reply's diagnostic text.
std::string unexpected_reply(const ipc::Reply& reply);

}  // namespace vd::desktop
