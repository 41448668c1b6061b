// The codecs of the history calls, replies and the history file's lines, from their descriptions.

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/history.hpp"

VD_JSON_SEPARATE_DEFINE(vd::ipc::HistoryCall)
VD_JSON_SEPARATE_DEFINE(vd::ipc::OpRecord)
VD_JSON_SEPARATE_DEFINE(vd::ipc::HistoryReply)

namespace vd::ipc {

std::string_view op_name(const HistoryCall& call) {
    return json::DescribeUnion<HistoryCall>::names[call.value.index()];
}

void write_op_record(const OpRecord& record, std::string& out) {
    json::write(out, record);
}

json::ReadResult<OpRecord> read_op_record(std::string_view line) {
    return json::read<OpRecord>(line);
}

}  // namespace vd::ipc
