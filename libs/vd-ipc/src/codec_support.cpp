// The codecs of the support calls and replies, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/support.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::SupportCall)
VD_JSON_SEPARATE_DEFINE(vd::ipc::SupportReply)

namespace vd::ipc {

std::string_view op_name(const SupportCall& call) {
    return json::DescribeUnion<SupportCall>::names[call.value.index()];
}

}  // namespace vd::ipc
