// The codecs of the optimisation calls and replies, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/optimize.hpp"

// Parameter types of single calls are listed beside the replies because the call codec reads and
// writes each alternative by its own type.
VD_JSON_SEPARATE_DEFINE(vd::ipc::Call::OptimizeApply)
VD_JSON_SEPARATE_DEFINE(vd::ipc::Call::StartupSet)
VD_JSON_SEPARATE_DEFINE(vd::ipc::Call::ProcessEnd)
VD_JSON_SEPARATE_DEFINE(vd::ipc::Call::AdvancedApply)
VD_JSON_SEPARATE_DEFINE(vd::ipc::SystemSummary)
VD_JSON_SEPARATE_DEFINE(vd::ipc::OptimizeReport)
VD_JSON_SEPARATE_DEFINE(vd::ipc::StartupList)
VD_JSON_SEPARATE_DEFINE(vd::ipc::ProcessList)
VD_JSON_SEPARATE_DEFINE(vd::ipc::AdvancedState)

namespace vd::ipc {

// The variant index selects the name, so described names must follow the order of the
// alternatives.
std::string_view action_name(const AdvancedAction& action) {
    return json::DescribeUnion<AdvancedAction>::names[action.value.index()];
}

}  // namespace vd::ipc
