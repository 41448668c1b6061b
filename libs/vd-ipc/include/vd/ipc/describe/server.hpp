#pragma once
// The descriptions of the server connection; compiled in src/codec_server.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_RECORD(vd::ipc::ServerCall::Set, "struct variant ServerCall::Set", VD_JSON_FIELD(url));
VD_JSON_UNION(vd::ipc::ServerCall, "internally tagged enum ServerCall", "op", "check", "set");
VD_JSON_RECORD(vd::ipc::ServerStatus, "struct ServerStatus", VD_JSON_FIELD(configured),
               VD_JSON_FIELD(url), VD_JSON_FIELD(source), VD_JSON_FIELD(reachable),
               VD_JSON_FIELD(kind), VD_JSON_FIELD(message), VD_JSON_FIELD(latency_ms),
               VD_JSON_FIELD(checked_at));
