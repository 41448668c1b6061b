/*
 * Converts one operation record to a history line and back through the protocol's codec; a line
 * the codec refuses comes back as bad_record with its reason.
 */
#include "history_file.hpp"

#include "vd/ipc/codec.hpp"

namespace vd::service {

std::string op_record_json(const ipc::OpRecord& record) {
    std::string out;
    ipc::write_op_record(record, out);
    return out;
}

Result<ipc::OpRecord> parse_op_record(std::string_view line) {
    auto record = ipc::read_op_record(line);
    if (!record) return fail(ErrorCode::bad_record, record.error().text());
    return std::move(*record);
}

}  // namespace vd::service
