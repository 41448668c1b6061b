// Results, diagnostic texts, call arguments and direct payload readers of the uninstaller replies.

#include "debug_text.hpp"
#define VD_DESKTOP_DIRECT_DEFINITION
#include "direct_read.hpp"
#include "result_text.hpp"
#define VD_DESKTOP_SUB_CALL_DEFINITION
#include "sub_call.hpp"
#include "vd/ipc/describe/uninstall.hpp"

VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::UninstallReply, debug_union)

VD_DESKTOP_RESULT(vd::ipc::UninstallReply)
// After a top-level done the command has no reply to show: null.
VD_DESKTOP_RESULT(std::optional<vd::ipc::UninstallReply>)
VD_DESKTOP_SUB_CALL(vd::ipc::UninstallCall)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::UninstallReply)
