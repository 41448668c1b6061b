// The codecs of the security calls and replies, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/security.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::SecurityCall)
VD_JSON_SEPARATE_DEFINE(vd::ipc::SecurityReply)

namespace vd::ipc {

std::string_view op_name(const SecurityCall& call) {
    return json::DescribeUnion<SecurityCall>::names[call.value.index()];
}

std::string_view wire_name(ScanKind v) {
    return json::DescribeEnum<ScanKind>::names[static_cast<std::size_t>(v)];
}

}  // namespace vd::ipc
