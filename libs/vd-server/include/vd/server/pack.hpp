#pragma once
// The signature-pack download: one device-signed POST asking the server for
// a pack newer than the installed one. The token comes back unverified; the
// caller checks it with the keys built into the program before trusting it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vd/server/connection.hpp"

namespace vd::server {

inline constexpr std::string_view kPackPath = "/v1/security/pack";

// The request body: {"have":N} or {"have":null} while no pack is installed.
std::string pack_request_body(std::optional<std::uint64_t> have);

// The `pack` of a reply body: none when absent or null; `server_error`
// "respuesta del servidor ilegible" for a body that is not one JSON object
// with `pack` a text or null and `version` a number or null.
ServerResult<std::optional<std::string>> read_pack_reply(std::string_view body);

// Holds the connection's pack download lock across the request, so two
// updates reach the server one after the other. Blocks for at most the
// agent's time limit.
ServerResult<std::optional<std::string>> fetch_security_pack(ServerConnection& conn,
                                                             std::optional<std::uint64_t> have);

}  // namespace vd::server
