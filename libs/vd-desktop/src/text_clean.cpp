// Results, diagnostic texts, call arguments and direct payload readers of the cleaning replies.

#include "debug_text.hpp"
#define VD_DESKTOP_DIRECT_DEFINITION
#include "direct_read.hpp"
#include "result_text.hpp"
#define VD_DESKTOP_SUB_CALL_DEFINITION
#include "sub_call.hpp"
#include "vd/ipc/describe/clean.hpp"

VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::CleanScan, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::CleanRunResult, debug_record)

VD_DESKTOP_RESULT(vd::ipc::CleanScan)
VD_DESKTOP_RESULT(vd::ipc::CleanRunResult)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::CleanScan)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::CleanRunResult)
