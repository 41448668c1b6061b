#pragma once
// The descriptions of the envelopes: request, reply and response; compiled in src/codec.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_RECORD(vd::ipc::Request, "struct Request", VD_JSON_FIELD(id), VD_JSON_FIELD(call));
VD_JSON_RECORD(vd::ipc::Reply::Error, "struct variant Reply::Error", VD_JSON_FIELD(code),
               VD_JSON_FIELD(message));
VD_JSON_UNION(vd::ipc::Reply, "internally tagged enum Reply", "type", "pong", "status",
              "clean_scan", "clean_run", "optimize_summary", "optimize_report", "startup_list",
              "process_list", "advanced_state", "security", "recover", "uninstall", "support",
              "manage", "history", "about", "server", "done", "error");
VD_JSON_RECORD(vd::ipc::Response, "struct Response", VD_JSON_FIELD(id), VD_JSON_FIELD(reply));
