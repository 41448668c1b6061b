#pragma once
// The history file's line: one OpRecord as compact JSON, read back by the
// protocol's reading rules. A stable format: files written by earlier
// versions must keep reading.

#include <string>
#include <string_view>

#include "vd/base/result.hpp"
#include "vd/ipc/status_records.hpp"

namespace vd::service {

// One OpRecord as compact JSON (the history file's line, without the line feed).
std::string op_record_json(const ipc::OpRecord& record);
// One history line read back by the protocol's reading rules.
Result<ipc::OpRecord> parse_op_record(std::string_view line);

}  // namespace vd::service
