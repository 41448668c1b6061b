#pragma once
// What the service answers: the Reply union (tag "type") with every payload.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vd/base/result.hpp"
#include "vd/ipc/clean_records.hpp"
#include "vd/ipc/recover_records.hpp"
#include "vd/ipc/security_records.hpp"
#include "vd/ipc/status_records.hpp"
#include "vd/ipc/uninstall_records.hpp"

namespace vd::ipc {

// Alternatives in declaration order, with their "type" values:
//   pong (Pong), status (ServiceStatus), clean_scan (CleanScan),
//   clean_run (CleanRunResult), optimize_summary (SystemSummary),
//   optimize_report (OptimizeReport), startup_list (StartupList),
//   process_list (ProcessList), advanced_state (AdvancedState),
//   security (SecurityReply), recover (RecoverReply), uninstall (UninstallReply),
//   support (SupportReply), manage (ManageState), history (HistoryReply),
//   about (AboutInfo), server (ServerStatus), done (Done), error (Error).
struct Reply {
    struct Pong {
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };
    struct Error {
        std::string code;     // the wire name of a vd::ErrorCode (or a server's own code)
        std::string message;  // Spanish, for the user
        friend bool operator==(const Error&, const Error&) = default;
    };
    std::variant<Pong, ServiceStatus, CleanScan, CleanRunResult, SystemSummary, OptimizeReport,
                 StartupList, ProcessList, AdvancedState, SecurityReply, RecoverReply,
                 UninstallReply, SupportReply, ManageState, HistoryReply, AboutInfo, ServerStatus,
                 Done, Error>
        value;
    friend bool operator==(const Reply&, const Reply&) = default;
};

struct Response {
    std::uint64_t id = 0;  // 0 when the request itself could not be read
    Reply reply;
    friend bool operator==(const Response&, const Response&) = default;
};

// The reply `error` of a failure: its code's wire name and its message.
inline Reply error_reply(ErrorCode code, std::string message) {
    return Reply{Reply::Error{std::string(wire_name(code)), std::move(message)}};
}
inline Reply error_reply(const vd::Error& error) { return error_reply(error.code, error.message); }

// The answer to a security call when the service holds no security part.
inline Reply security_unavailable_reply() {
    return error_reply(ErrorCode::security_unavailable,
                       "Veldrin Seguridad no se pudo iniciar en este equipo.");
}

}  // namespace vd::ipc
