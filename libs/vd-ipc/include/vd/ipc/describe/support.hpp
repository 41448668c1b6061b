#pragma once
// The descriptions of support tickets; compiled in src/codec_support.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_RECORD(vd::ipc::SupportCall::Get, "struct variant SupportCall::Get", VD_JSON_FIELD(id));
VD_JSON_RECORD(vd::ipc::SupportCall::Create, "struct variant SupportCall::Create",
               VD_JSON_FIELD(subject), VD_JSON_FIELD(body));
VD_JSON_RECORD(vd::ipc::SupportCall::Reply, "struct variant SupportCall::Reply", VD_JSON_FIELD(id),
               VD_JSON_FIELD(body));
VD_JSON_RECORD(vd::ipc::SupportCall::Remote, "struct variant SupportCall::Remote",
               VD_JSON_FIELD(id), VD_JSON_FIELD(allow), VD_JSON_FIELD(control));
VD_JSON_UNION(vd::ipc::SupportCall, "internally tagged enum SupportCall", "op", "list", "get",
              "create", "reply", "remote");
VD_JSON_RECORD(vd::ipc::SupportReply, "struct SupportReply", VD_JSON_FIELD(json),
               VD_JSON_FIELD(server));
