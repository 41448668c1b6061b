// The codecs of the recovery calls and replies, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/recover.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::RecoverCall)
VD_JSON_SEPARATE_DEFINE(vd::ipc::RecoverReply)

namespace vd::ipc {

std::string_view op_name(const RecoverCall& call) {
    return json::DescribeUnion<RecoverCall>::names[call.value.index()];
}

std::string_view wire_name(SourceKind v) {
    return json::DescribeEnum<SourceKind>::names[static_cast<std::size_t>(v)];
}

std::string_view wire_name(RecoverMode v) {
    return json::DescribeEnum<RecoverMode>::names[static_cast<std::size_t>(v)];
}

}  // namespace vd::ipc
