#pragma once
// Support tickets, and the one gate through which ticket and management
// requests reach the server. The service does not read tickets: it sends a
// device-signed POST and hands the server's body back as text.

#include <string>
#include <string_view>

#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/status_records.hpp"
#include "vd/server/connection.hpp"

namespace vd::server {

// Exactly 36 characters, each a hexadecimal digit (either case) or "-".
bool is_ticket_id(std::string_view id) noexcept;

struct SupportRequest {
    std::string path;
    std::string body;  // compact JSON, members in their fixed order
    friend bool operator==(const SupportRequest&, const SupportRequest&) = default;
};

// The path and body of one support operation; `bad_request`
// "Identificador de ticket no válido." for a malformed ticket id.
vd::Result<SupportRequest> support_request_for(const ipc::SupportCall& call);

struct SupportAnswer {
    std::string body;    // exactly as received
    std::string server;  // the address in force after the request, or empty
};

// The signed POST of `body` to `path`, which must lie under "/v1/tickets/"
// or "/v1/mgmt/" and hold no "..", no blank or control character and none
// of "?", "#", "%" or "\"; otherwise `bad_request` "ruta de soporte no
// válida". The address is checked first, so an unconfigured server is
// reported before a bad path. Blocks for at most the agent's time limit.
ServerResult<SupportAnswer> support_request(ServerConnection& conn, std::string_view path, std::string_view body);

// One `support` call, answered with its reply record or its error (which
// keeps a code the server sent; `error_reply` passes it on).
ServerResult<ipc::SupportReply> support_call(ServerConnection& conn, const ipc::SupportCall& call);

}  // namespace vd::server
