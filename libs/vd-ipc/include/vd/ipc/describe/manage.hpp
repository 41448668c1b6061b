#pragma once
// The descriptions of remote management; compiled in src/codec_manage.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_RECORD(vd::ipc::ManageCall::Set, "struct variant ManageCall::Set",
               VD_JSON_FIELD(remote_enabled), VD_JSON_FIELD(auto_clean), VD_JSON_FIELD(auto_days));
VD_JSON_UNION(vd::ipc::ManageCall, "internally tagged enum ManageCall", "op", "get", "set",
              "run_now");
VD_JSON_RECORD(vd::ipc::ManageSettings, "struct ManageSettings", VD_JSON_FIELD(remote_enabled),
               VD_JSON_FIELD(auto_clean), VD_JSON_FIELD(auto_days));
VD_JSON_RECORD(vd::ipc::ManageLog, "struct ManageLog", VD_JSON_FIELD(at), VD_JSON_FIELD(kind),
               VD_JSON_FIELD(ok), VD_JSON_FIELD(detail));
VD_JSON_RECORD(vd::ipc::ManageState, "struct ManageState", VD_JSON_FIELD(settings),
               VD_JSON_FIELD(next_auto), VD_JSON_FIELD(log));
