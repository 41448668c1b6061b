/*
 * Maps the cleaning call and its two results to JSON by pairing each C++ member with a key of the
 * same name, with tier, category and scan in that order so that a nested type is described ahead
 * of the record holding it.
 */
#pragma once
// The descriptions of cleaning; compiled in src/codec_clean.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_OBJECT_RECORD(vd::ipc::Call::CleanRun, "struct variant Call::CleanRun",
                      VD_JSON_FIELD(categories));
// The words pair with the enumerators of CleanTier by position, so both lists must keep the same
// order.
VD_JSON_ENUM(vd::ipc::CleanTier, "basic", "deep");
VD_JSON_RECORD(vd::ipc::CleanCategory, "struct CleanCategory", VD_JSON_FIELD(id),
               VD_JSON_FIELD(label), VD_JSON_FIELD(description), VD_JSON_FIELD(tier),
               VD_JSON_FIELD(allowed), VD_JSON_FIELD(files), VD_JSON_FIELD(bytes),
               VD_JSON_FIELD(skipped_recent), VD_JSON_FIELD(locations), VD_JSON_FIELD(examples));
VD_JSON_RECORD(vd::ipc::CleanScan, "struct CleanScan", VD_JSON_FIELD(categories));
VD_JSON_RECORD(vd::ipc::CleanOutcome, "struct CleanOutcome", VD_JSON_FIELD(id),
               VD_JSON_FIELD(label), VD_JSON_FIELD(files_deleted), VD_JSON_FIELD(bytes_freed),
               VD_JSON_FIELD(skipped_recent), VD_JSON_FIELD(locked), VD_JSON_FIELD(failed));
VD_JSON_RECORD(vd::ipc::CleanRunResult, "struct CleanRunResult", VD_JSON_FIELD(outcomes),
               VD_JSON_FIELD(files_deleted), VD_JSON_FIELD(bytes_freed));
