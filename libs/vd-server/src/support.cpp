/*
 * Turns a support call into a signed POST to the configured server and returns the answer's body
 * with the server's address. support_call first has support_request_for build the path and JSON
 * body, then hands both to support_request, which asks the connection for its target and device
 * key, signs, posts and notes the contact. Each step returns at its first failure, so the error a
 * caller sees is decided by the order: ticket id, address, path, key, then the exchange itself.
 */
#include "vd/server/support.hpp"

#include <fmt/format.h>

#include "vd/json/writer.hpp"

namespace vd::server {

namespace {

// The path goes into a URL as it stands: nothing that could end the path,
// escape it or be decoded into ".." by the server is allowed.
bool is_support_path(std::string_view path) {
    if (!path.starts_with("/v1/tickets/") && !path.starts_with("/v1/mgmt/")) return false;
    if (path.find("..") != std::string_view::npos) return false;
    for (unsigned char c : path) {
        // Bytes from 0x7F up are refused too, so a path is printable ASCII without spaces;
        // "/v1/tickets/%2e%2e/x" gets past the search for dots above and is stopped here by its
        // percent sign.
        if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#' || c == '%' || c == '\\') return false;
    }
    return true;
}

std::string ticket_path(std::string_view id, std::string_view op) { return fmt::format("/v1/tickets/{}/{}", id, op); }

}  // namespace

bool is_ticket_id(std::string_view id) noexcept {
    // Only the length and the characters are checked, not where the hyphens stand: 36 hyphens
    // pass. That is enough to keep slashes and dots out of the path built from the id.
    if (id.size() != 36) return false;
    for (unsigned char c : id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

vd::Result<SupportRequest> support_request_for(const ipc::SupportCall& call) {
    return std::visit(
        [](const auto& op) -> vd::Result<SupportRequest> {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, ipc::SupportCall::List>) {
                return SupportRequest{"/v1/tickets/list", "{}"};
            } else if constexpr (std::is_same_v<Op, ipc::SupportCall::Create>) {
                std::string body = "{\"subject\":";
                json::write_string(body, op.subject);
                body += ",\"body\":";
                json::write_string(body, op.body);
                body += '}';
                return SupportRequest{"/v1/tickets/create", std::move(body)};
            } else {
                if (!is_ticket_id(op.id)) return vd::fail(make_fault(Fault::bad_ticket_id));
                if constexpr (std::is_same_v<Op, ipc::SupportCall::Get>) {
                    return SupportRequest{ticket_path(op.id, "get"), "{}"};
                } else if constexpr (std::is_same_v<Op, ipc::SupportCall::Reply>) {
                    std::string body = "{\"body\":";
                    json::write_string(body, op.body);
                    body += '}';
                    return SupportRequest{ticket_path(op.id, "reply"), std::move(body)};
                } else {
                    // A new alternative in SupportCall stops the build here instead of being sent
                    // as a remote request.
                    static_assert(std::is_same_v<Op, ipc::SupportCall::Remote>);
                    return SupportRequest{ticket_path(op.id, "remote"),
                                          fmt::format("{{\"allow\":{},\"control\":{}}}", op.allow, op.control)};
                }
            }
        },
        call.value);
}

ServerResult<SupportAnswer> support_request(ServerConnection& conn, std::string_view path, std::string_view body) {
    auto target = VD_TRY(conn.server_agent());
    if (!is_support_path(path)) return fault(Fault::bad_support_path);
    const DeviceKey* key = conn.device_key();
    // Relies on the connection holding a key error whenever it has no key.
    if (key == nullptr) return vd::fail(*conn.key_error());  // never unsigned
    auto outcome = signed_post(target, path, body, *key, key->device_id());
    // Noted before the body is looked at, so a failed exchange counts as well.
    conn.note_contact(target.generation, outcome.answered);
    if (!outcome.body) return vd::fail(std::move(outcome.body).error());
    return SupportAnswer{std::move(*outcome.body), conn.server_url().value_or("")};
}

ServerResult<ipc::SupportReply> support_call(ServerConnection& conn, const ipc::SupportCall& call) {
    auto request = VD_TRY(support_request_for(call));
    auto answer = support_request(conn, request.path, request.body);
    if (!answer) return vd::fail(std::move(answer).error());
    return ipc::SupportReply{std::move(answer->body), std::move(answer->server)};
}

}  // namespace vd::server
