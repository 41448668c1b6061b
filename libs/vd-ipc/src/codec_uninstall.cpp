// The codecs of the uninstaller's calls and replies, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/uninstall.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::UninstallCall)
VD_JSON_SEPARATE_DEFINE(vd::ipc::UninstallReply)

namespace vd::ipc {

std::string_view op_name(const UninstallCall& call) {
    return json::DescribeUnion<UninstallCall>::names[call.value.index()];
}

}  // namespace vd::ipc
