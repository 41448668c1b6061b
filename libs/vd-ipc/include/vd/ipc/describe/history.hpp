#pragma once
// The descriptions of the operation history (also its file's lines); compiled in
// src/codec_history.cpp. Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_RECORD(vd::ipc::OpQuery, "struct OpQuery", VD_JSON_FIELD(text), VD_JSON_FIELD(section),
               VD_JSON_FIELD(status), VD_JSON_FIELD(from), VD_JSON_FIELD(to),
               VD_JSON_DEFAULTED(offset), VD_JSON_DEFAULTED(limit));
VD_JSON_RECORD(vd::ipc::HistoryCall::List, "struct variant HistoryCall::List",
               VD_JSON_FIELD(query));
VD_JSON_RECORD(vd::ipc::HistoryCall::Get, "struct variant HistoryCall::Get", VD_JSON_FIELD(id));
VD_JSON_UNION(vd::ipc::HistoryCall, "internally tagged enum HistoryCall", "op", "list", "get",
              "clear");
VD_JSON_RECORD(vd::ipc::OpRecord, "struct OpRecord", VD_JSON_FIELD(id), VD_JSON_FIELD(start),
               VD_JSON_FIELD(end), VD_JSON_FIELD(section), VD_JSON_FIELD(action),
               VD_JSON_FIELD(status), VD_JSON_FIELD(summary), VD_JSON_FIELD(error),
               VD_JSON_FIELD(target));
VD_JSON_RECORD(vd::ipc::OpPage, "struct OpPage", VD_JSON_FIELD(total), VD_JSON_FIELD(entries));
VD_JSON_UNION(vd::ipc::HistoryReply, "internally tagged enum HistoryReply", "kind", "page", "one",
              "done");
