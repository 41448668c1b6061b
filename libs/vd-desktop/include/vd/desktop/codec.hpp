#pragma once
// The desktop program's side of the protocol: it writes requests, reads the
// interface's call arguments, reads responses with the desktop's failure
// texts, writes results for the interface and renders unexpected replies.
// The records are the ones vd-ipc describes; only the reading rules differ.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/desktop/records.hpp"

namespace vd::desktop {

// The body of one request frame, keys in their fixed order.
void write_request(const ipc::Request& request, std::string& out);

// The call argument of a command that carries one ("call" for server, manage,
// history, support, security, recover and uninstall; "action" for
// advanced_apply), read from the invocation's arguments (one JSON text) into
// the whole call to send. A failure is the text the command fails with.
vd::Result<ipc::Call, std::string> read_command_call(std::string_view command, std::string_view args_json);
// The same command invoked with a raw byte payload instead of JSON arguments:
// always the failure "... but the IPC call used a bytes payload".
vd::Result<ipc::Call, std::string> read_command_call(std::string_view command,
                                                     std::span<const std::byte> payload);

// One response frame body into the response, or the reader's failure text.
vd::Result<ipc::Response, std::string> read_response(std::string_view body);

// The JSON text handed to the interface for a value a command returns: any
// reply payload of the protocol (ServiceStatus ... ServerStatus, the nested
// replies with "kind" first), a nested reply that may be absent (null after
// a top-level done), RemoteStatus, UninstallRunResult, a picked path
// (std::optional<std::string>) and the chat lines (std::vector<std::string>).
// Defined for every such type; no other type links.
template <class T>
std::string result_text(const T& value);

// A whole reply on one line, for "respuesta inesperada del servicio: ".
std::string reply_debug(const ipc::Reply& reply);

}  // namespace vd::desktop
