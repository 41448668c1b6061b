#pragma once
// The JSON form of the messages: reading requests, writing replies and
// responses, and reading replies and records back from buffered values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/json/error.hpp"
#include "vd/json/value.hpp"

namespace vd::ipc {

// --- requests (service side) ---------------------------------------------------

// One frame body into a request. The whole body is consumed; on failure the
// connection answers `bad_request` with id 0 and `error.text()`.
vd::Result<Request, json::ReadError> read_request(std::string_view body);

// The method named `name` as the index of its alternative in Call::value, or
// the "unknown variant" error listing the twenty names (unplaced).
json::ReadResult<std::size_t> call_method_from_str(std::string_view name);

// The snake_case method name of a call ("clean_run") and the op names of the
// sub-calls ("scan_start"), as they travel.
std::string_view method_name(const Call& call);
std::string_view op_name(const SecurityCall& call);
std::string_view op_name(const RecoverCall& call);
std::string_view op_name(const UninstallCall& call);
std::string_view op_name(const SupportCall& call);
std::string_view op_name(const ManageCall& call);
std::string_view op_name(const HistoryCall& call);
std::string_view op_name(const ServerCall& call);
std::string_view action_name(const AdvancedAction& action);

// Wire names of the unit enumerations ("quick", "deep", "volume", ...).
std::string_view wire_name(SourceKind v);
std::string_view wire_name(RecoverMode v);
std::string_view wire_name(ScanKind v);

// --- requests (desktop side) ------------------------------------------------------

// {"id":…,"call":{"method":…,"params":…}}, method first, no params for the
// calls that have none.
void write_request(const Request& request, std::string& out);

// --- replies --------------------------------------------------------------------

// Appends the compact text of one reply: the "type" entry first ("kind"
// second for nested replies), every field in declared order, null for
// absent values. Cannot fail.
void write_reply(const Reply& reply, std::string& out);
// {"id":N,"reply":…}: the body of a response frame.
void write_response(std::uint64_t id, const Reply& reply, std::string& out);
std::string response_text(std::uint64_t id, const Reply& reply);

// A reply from a buffered value (strings are moved out of it). Errors are
// unplaced; the caller places them where its text reader stands.
json::ReadResult<Reply> read_reply(json::Value& value);
// A whole response text.
json::ReadResult<Response> read_response(std::string_view text);

// --- operation history lines ---------------------------------------------------------

// One OpRecord exactly as inside a reply, without the line feed.
void write_op_record(const OpRecord& record, std::string& out);
// One line of the history file (the line feed already removed).
json::ReadResult<OpRecord> read_op_record(std::string_view line);

}  // namespace vd::ipc
