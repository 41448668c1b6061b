// The codecs of the management calls and replies, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/manage.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::ManageCall)
VD_JSON_SEPARATE_DEFINE(vd::ipc::ManageSettings)
VD_JSON_SEPARATE_DEFINE(vd::ipc::ManageLog)
VD_JSON_SEPARATE_DEFINE(vd::ipc::ManageState)

namespace vd::ipc {

std::string_view op_name(const ManageCall& call) {
    return json::DescribeUnion<ManageCall>::names[call.value.index()];
}

}  // namespace vd::ipc
