#pragma once
// The health check and the two operations of the `server` call, as the
// service's handler calls them (each one blocking job).

#include <string_view>

#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/status_records.hpp"
#include "vd/server/connection.hpp"

namespace vd::server {

// GET "/v1/health" on the address in force, unsigned, the body unread.
// Every outcome (no address, a refused address, no connection, an error
// status, an answer) is inside the ServerStatus; `source` is
// server_source's, computed by the caller before the job starts. Also
// notes the outcome for contact_state(). Blocks for at most the agent's
// time limit.
ipc::ServerStatus check_server(ServerConnection& conn, std::string_view source);

// `set`: `needs_admin` for a client that is not elevated, `env_override`
// while VELDRIN_SERVER is set, the rule's error for a refused address, `io`
// when server.json cannot be written; otherwise the health check of the
// new address. An absent or blank `url` removes server.json.
vd::Result<ipc::ServerStatus> set_server(ServerConnection& conn, const ipc::ServerCall::Set& call,
                                         bool client_elevated);

// Either operation of the `server` call.
vd::Result<ipc::ServerStatus> server_call(ServerConnection& conn, const ipc::ServerCall& call,
                                          bool client_elevated);

}  // namespace vd::server
