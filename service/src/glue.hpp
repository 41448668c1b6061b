#pragma once
// Glue to neighbouring libraries. Each function here is the one place where
// the service meets an interface that is still settling, so finishing the
// wiring touches this file alone.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manage_store.hpp"
#include "status_about.hpp"
#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/ipc/status_records.hpp"

namespace vd::service::glue {

// The answer of every arm whose feature is not part of the service yet.
ipc::Reply not_available_reply();

// ---- history lines ------------------------------------------------------------

// One OpRecord as compact JSON (the history file's line, without the line feed).
std::string op_record_json(const ipc::OpRecord& record);
// One history line read back by the protocol's reading rules.
Result<ipc::OpRecord> parse_op_record(std::string_view line);

// ---- management.json ----------------------------------------------------------

// One object, every top-level member optional, unknown keys skipped,
// repeated keys and wrong types refused.
Result<ManageStore> parse_manage_store_json(std::string_view text);

// ---- server -------------------------------------------------------------------

// The server address in force: VELDRIN_SERVER when set and not blank, else
// the `url` of server.json in the data folder; and the outcome of the last contact.
std::optional<std::string> server_url(const std::filesystem::path& data_dir);
ServerContact server_contact_state();

}  // namespace vd::service::glue
