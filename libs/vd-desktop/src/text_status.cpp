// Results, diagnostic texts, call arguments and direct payload readers of the status, about, server, support,
// management and history replies, and of the desktop's own results.

#include "debug_text.hpp"
#define VD_DESKTOP_DIRECT_DEFINITION
#include "direct_read.hpp"
#include "result_text.hpp"
#define VD_DESKTOP_SUB_CALL_DEFINITION
#include "sub_call.hpp"
#include "vd/ipc/describe/history.hpp"
#include "vd/ipc/describe/manage.hpp"
#include "vd/ipc/describe/messages.hpp"
#include "vd/ipc/describe/server.hpp"
#include "vd/ipc/describe/status.hpp"
#include "vd/ipc/describe/support.hpp"

// Describes two desktop records, then instantiates the renderers, writers and readers that work
// from such descriptions. The descriptions come first because the instantiations below them need
// them. The two desktop records get a result writer only, since they are not payloads of a reply.
// The unit also holds the one body of drop_pairs_after_tag, which readers in other units call.
VD_JSON_RECORD(vd::desktop::RemoteStatus, "struct RemoteStatus", VD_JSON_FIELD(active),
               VD_JSON_FIELD(state), VD_JSON_FIELD(mode), VD_JSON_FIELD(reason),
               VD_JSON_FIELD(frames), VD_JSON_FIELD(error));
VD_JSON_RECORD(vd::desktop::UninstallRunResult, "struct UninstallRunResult",
               VD_JSON_FIELD(exit_code));

// HistoryReply is a union and needs debug_union; SupportReply is a plain record in spite of its
// similar name.
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::ServiceStatus, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::AboutInfo, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::ServerStatus, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::SupportReply, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::ManageState, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::HistoryReply, debug_union)

VD_DESKTOP_RESULT(vd::ipc::ServiceStatus)
VD_DESKTOP_RESULT(vd::ipc::AboutInfo)
VD_DESKTOP_RESULT(vd::ipc::ServerStatus)
VD_DESKTOP_RESULT(vd::ipc::SupportReply)
VD_DESKTOP_RESULT(vd::ipc::ManageState)
VD_DESKTOP_RESULT(vd::ipc::HistoryReply)
VD_DESKTOP_RESULT(vd::desktop::RemoteStatus)
VD_DESKTOP_RESULT(vd::desktop::UninstallRunResult)
VD_DESKTOP_RESULT(std::optional<std::string>)
VD_DESKTOP_RESULT(std::vector<std::string>)

VD_DESKTOP_SUB_CALL(vd::ipc::ServerCall)
VD_DESKTOP_SUB_CALL(vd::ipc::ManageCall)
VD_DESKTOP_SUB_CALL(vd::ipc::HistoryCall)
VD_DESKTOP_SUB_CALL(vd::ipc::SupportCall)

bool vd::desktop::detail::drop_pairs_after_tag(json::Reader& r,
                                               std::span<const std::string_view> tags) {
    // The caller has already read the tag pair, so the next key is not the object's first.
    bool first = false;
    std::string_view key;
    json::Value dropped;
    for (;;) {
        auto more = r.next_key(first, key);
        // A read error and the end of the object are different answers: only the end counts as
        // success.
        if (!more) return false;
        if (!*more) return true;
        // The tag check comes first, so a second "type" fails before its value is read, and the
        // caller falls back to the exact way.
        if (is_tag(key, tags) || !r.colon() || !r.read_value(dropped)) return false;
    }
}

// Other units see only the template's declaration and link to these instantiations. Reply::Error
// is listed too because it carries data of its own.
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::ServiceStatus)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::AboutInfo)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::ServerStatus)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::SupportReply)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::ManageState)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::HistoryReply)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::Reply::Error)
