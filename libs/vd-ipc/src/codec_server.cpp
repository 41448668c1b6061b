// The codecs of the server connection's calls and replies, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/server.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::ServerCall)
VD_JSON_SEPARATE_DEFINE(vd::ipc::ServerStatus)

namespace vd::ipc {

std::string_view op_name(const ServerCall& call) {
    return json::DescribeUnion<ServerCall>::names[call.value.index()];
}

}  // namespace vd::ipc
