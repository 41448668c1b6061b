// Results, diagnostic texts, call arguments and direct payload readers of the optimisation replies.

#include "debug_text.hpp"
#define VD_DESKTOP_DIRECT_DEFINITION
#include "direct_read.hpp"
#include "result_text.hpp"
#define VD_DESKTOP_SUB_CALL_DEFINITION
#include "sub_call.hpp"
#include "vd/ipc/describe/optimize.hpp"

VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::SystemSummary, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::OptimizeReport, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::StartupList, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::ProcessList, debug_record)
VD_DESKTOP_DEBUG_PAYLOAD_DEFINE(vd::ipc::AdvancedState, debug_record)

VD_DESKTOP_RESULT(vd::ipc::SystemSummary)
VD_DESKTOP_RESULT(vd::ipc::OptimizeReport)
VD_DESKTOP_RESULT(vd::ipc::StartupList)
VD_DESKTOP_RESULT(vd::ipc::ProcessList)
VD_DESKTOP_RESULT(vd::ipc::AdvancedState)
VD_DESKTOP_SUB_CALL(vd::ipc::AdvancedAction)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::SystemSummary)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::OptimizeReport)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::StartupList)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::ProcessList)
VD_DESKTOP_DIRECT_PAYLOAD(vd::ipc::AdvancedState)
