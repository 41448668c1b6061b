#pragma once
// Every error of the server connection comes from this one table, so the
// codes and texts live in one place and a change of the error type is one edit.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vd/base/result.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::server {

// Class of a failure below HTTP (the `kind` of an `offline` error).
enum class ConnectionKind : std::uint8_t { refused, timeout, dns, tls, other };
std::string_view kind_name(ConnectionKind kind) noexcept;

// The error of every server operation: the system's code and message, plus
// the class of a connection failure when there was one. An error the server
// sent keeps the server's own code, which the reply passes on unchanged.
struct ServerError {
    vd::Error error;
    std::optional<ConnectionKind> kind;
    std::string sent_code;  // the server's own code; empty for our own errors

    ServerError() = default;
    ServerError(vd::Error e, std::optional<ConnectionKind> k = std::nullopt)  // NOLINT: implicit by design
        : error(std::move(e)), kind(k) {}
    std::string_view code() const noexcept { return sent_code.empty() ? vd::wire_name(error.code) : sent_code; }
    const std::string& message() const noexcept { return error.message; }
    friend bool operator==(const ServerError&, const ServerError&) = default;
};

// The reply `error` of a server failure, with the server's own code where it sent one.
inline ipc::Reply error_reply(const ServerError& error) {
    return ipc::Reply{ipc::Reply::Error{std::string(error.code()), error.message()}};
}

template <class T>
using ServerResult = vd::Result<T, ServerError>;

// The library's own failures; each row of the table in errors.cpp gives its
// wire code and its Spanish text (a format where the fault takes arguments).
enum class Fault : std::uint8_t {
    url_scheme,          // not https:// (nor a local http://)
    url_no_host,         // nothing after the scheme
    url_insecure,        // http:// to a host that is not this machine
    url_bad_text,        // blanks, control characters or broken UTF-8 inside
    not_configured,      // no address at all
    offline_other,       // {address}, {detail}: failure with no better class
    refused_local,       // {address}
    refused_remote,      // {address}
    timed_out,           // {address}
    dns,                 // {address}
    tls,                 // {address}
    trust_file,          // {address}, {detail}: VELDRIN_CA_FILE unusable
    http_status,         // {status}: error status without the server's error body
    body_unreadable,     // {detail}: the answer's body could not be read
    io,                  // {os text}
    save_address,        // {os text}
    key_no_random,       // {os text}
    key_damaged,         // the stored seed is not 32 bytes
    key_unreadable,      // {os text}: device.key exists but cannot be read
    key_not_private,     // device.key is not the service's own root-only file
    key_sign_failed,     // the signature could not be computed
    bad_ticket_id,
    bad_support_path,
    needs_admin,
    env_override,
};

// The code and the text of one row (arguments formatted into it).
vd::ErrorCode fault_code(Fault fault) noexcept;
std::string_view fault_text(Fault fault) noexcept;

// The detail of `body_unreadable` for a body that is not the text it should be
// (not UTF-8, not JSON).
inline constexpr std::string_view unreadable_body_text = "respuesta del servidor ilegible";

template <class... Args>
vd::Error make_fault(Fault f, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return vd::make_error(fault_code(f), std::string(fault_text(f)));
    } else {
        return vd::make_error(fault_code(f), fmt::format(fmt::runtime(fault_text(f)), std::forward<Args>(args)...));
    }
}

template <class... Args>
vd::Unexpected<ServerError> fault(Fault f, Args&&... args) {
    return {ServerError(make_fault(f, std::forward<Args>(args)...))};
}

// An error the server sent in its error body: its code is the server's own.
ServerError server_sent_error(std::string code, std::string message);

}  // namespace vd::server
