/*
 * Checks whether the configured server answers and lets an administrator change its address.
 * server_call picks between the two, and a successful change ends in the same check, so the caller
 * gets a fresh status either way. A failed check is still a normal ServerStatus with its kind and
 * message; only a refused or failed change comes back as an error. Each request's outcome is also
 * noted on the connection under the generation it was made with.
 */
#include "vd/server/health.hpp"

#include <unistd.h>

#include <chrono>

#include "vd/server/address.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::server {

namespace {

// A connection failure carries its own kind. Without one, a locally found address error gives
// "other" and the rest give "http"; the empty sent_code ensures the error did not come from the
// server.
std::string kind_of(const ServerError& e) {
    if (e.kind) return std::string(kind_name(*e.kind));
    if (e.sent_code.empty() &&
        (e.error.code == fault_code(Fault::url_scheme) || e.error.code == fault_code(Fault::url_insecure)))
        return "other";
    return "http";
}

}  // namespace

ipc::ServerStatus check_server(ServerConnection& conn, std::string_view source) {
    ipc::ServerStatus status;
    status.url = conn.server_url();
    status.checked_at = unix_now();
    status.source = std::string(source);
    if (!status.url) {
        status.configured = false;
        status.kind = "not_configured";
        status.message = std::string(fault_text(Fault::not_configured));
        return status;
    }
    status.configured = true;
    auto failed = [&](const ServerError& e) {
        status.reachable = false;
        status.kind = kind_of(e);
        status.message = e.message();
        return status;
    };
    auto target = conn.server_agent();
    // Nothing was sent yet at this point, so the contact state is left alone.
    if (!target) return failed(target.error());
    auto answer = target->agent.get(target->address + "/v1/health", Agent::Body::skip);
    if (!answer) {
        conn.note_contact(target->generation, false);
        return failed(classify_connection_error(target->address, answer.error()));
    }
    // Any answer of 400 or more counts as not reachable, even though something replied: a 404
    // usually means another program holds that port.
    if (answer->status >= 400) {
        conn.note_contact(target->generation, false);
        status.reachable = false;
        status.kind = "http";
        status.message = fmt::format(
            "Hay algo escuchando en {} pero no responde como un servidor de Veldrin (HTTP {}). Revisa la dirección y "
            "el puerto.",
            target->address, answer->status);
        return status;
    }
    conn.note_contact(target->generation, true);
    status.reachable = true;
    status.kind = "ok";
    status.message = "El servidor responde.";
    status.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(answer->latency).count());
    return status;
}

// Permission and the environment override are checked before anything is touched. A missing
// address, or one of only white space, means removing the stored one.
vd::Result<ipc::ServerStatus> set_server(ServerConnection& conn, const ipc::ServerCall::Set& call,
                                         bool client_elevated) {
    if (!client_elevated) return vd::fail(make_fault(Fault::needs_admin));
    if (server_env()) return vd::fail(make_fault(Fault::env_override));
    const auto& dir = conn.data_dir();
    std::string_view url = call.url ? platform::trim_white_space(*call.url) : std::string_view();
    if (url.empty()) {
        ::unlink((dir / kServerFile).c_str());  // a missing file is what was wanted
        (void)conn.set_server_url(server_url_from_config(dir));
    } else {
        auto normalized = validate_server_url(url);
        if (!normalized) return vd::fail(std::move(normalized).error().error);
        // The file is written before the address in use changes, so a failed write leaves the
        // connection on its old server.
        if (auto saved = write_server_file(dir, *normalized); !saved) return vd::fail(std::move(saved).error().error);
        if (auto set = conn.set_server_url(*normalized); !set) return vd::fail(std::move(set).error().error);
    }
    // The source is worked out after the change, so the status names where the address now comes
    // from.
    return check_server(conn, server_source(dir));
}

vd::Result<ipc::ServerStatus> server_call(ServerConnection& conn, const ipc::ServerCall& call,
                                          bool client_elevated) {
    if (const auto* set = std::get_if<ipc::ServerCall::Set>(&call.value))
        return set_server(conn, *set, client_elevated);
    return check_server(conn, server_source(conn.data_dir()));
}

}  // namespace vd::server
