/*
 * Maps the security calls, scan progress, detections and quarantine to JSON. A call names its
 * operation in `op` and a reply its form in `kind`, each followed by the fields of the chosen
 * alternative. Engine, detection and progress records come ahead of the status that gathers them,
 * and the replies that wrap a list come last, just before their union. The lists of names pair
 * with enumerators or alternatives by position, so the two sides must change together.
 */
#pragma once
// The descriptions of security; compiled in src/codec_security.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_ENUM(vd::ipc::ScanKind, "quick", "full", "custom");
VD_JSON_RECORD(vd::ipc::SecurityCall::CheckPath, "struct variant SecurityCall::CheckPath",
               VD_JSON_FIELD(path));
// `kind` is free to be a field here because calls are tagged with `op`, as in
// {"op":"scan_start","kind":"custom","path":"/srv"}.
VD_JSON_RECORD(vd::ipc::SecurityCall::ScanStart, "struct variant SecurityCall::ScanStart",
               VD_JSON_FIELD(kind), VD_JSON_FIELD(path));
VD_JSON_RECORD(vd::ipc::SecurityCall::Quarantine, "struct variant SecurityCall::Quarantine",
               VD_JSON_FIELD(ids));
VD_JSON_RECORD(vd::ipc::SecurityCall::Restore, "struct variant SecurityCall::Restore",
               VD_JSON_FIELD(id));
// Takes a single id, like Restore, whereas Quarantine takes a list of them.
VD_JSON_RECORD(vd::ipc::SecurityCall::DeleteQuarantined,
               "struct variant SecurityCall::DeleteQuarantined", VD_JSON_FIELD(id));
VD_JSON_RECORD(vd::ipc::SecurityCall::ExclusionAdd, "struct variant SecurityCall::ExclusionAdd",
               VD_JSON_FIELD(path));
VD_JSON_RECORD(vd::ipc::SecurityCall::ExclusionRemove,
               "struct variant SecurityCall::ExclusionRemove", VD_JSON_FIELD(path));
VD_JSON_RECORD(vd::ipc::SecurityCall::RealtimeSet, "struct variant SecurityCall::RealtimeSet",
               VD_JSON_FIELD(enabled));
// Six operations (status, scan_cancel, quarantine_list, exclusion_list, history, update) have no
// record of fields above, so {"op":"scan_cancel"} is complete by itself.
VD_JSON_UNION(vd::ipc::SecurityCall, "internally tagged enum SecurityCall", "op", "status",
              "check_path", "scan_start", "scan_cancel", "quarantine", "quarantine_list", "restore",
              "delete_quarantined", "exclusion_list", "exclusion_add", "exclusion_remove",
              "history", "realtime_set", "update");
// A scan that ran to its end is "finished" here, while RecoverPhase says "done"; code that handles
// both kinds of job cannot compare the same word.
VD_JSON_ENUM(vd::ipc::ScanState, "idle", "running", "finished", "cancelled", "failed");
VD_JSON_ENUM(vd::ipc::DetectionState, "detected", "quarantined", "failed");
VD_JSON_RECORD(vd::ipc::EngineInfo, "struct EngineInfo", VD_JSON_FIELD(id), VD_JSON_FIELD(name),
               VD_JSON_FIELD(available), VD_JSON_FIELD(detail));
VD_JSON_RECORD(vd::ipc::Detection, "struct Detection", VD_JSON_FIELD(id), VD_JSON_FIELD(path),
               VD_JSON_FIELD(threat), VD_JSON_FIELD(engine), VD_JSON_FIELD(sha256),
               VD_JSON_FIELD(size), VD_JSON_FIELD(detected_at), VD_JSON_FIELD(state));
// This record's `kind` does not collide with the tag of SecurityReply, because it sits one level
// down, under `progress` in the status.
VD_JSON_RECORD(vd::ipc::ScanProgress, "struct ScanProgress", VD_JSON_FIELD(state),
               VD_JSON_FIELD(kind), VD_JSON_FIELD(started_at), VD_JSON_FIELD(finished_at),
               VD_JSON_FIELD(files_scanned), VD_JSON_FIELD(bytes_scanned), VD_JSON_FIELD(stage),
               VD_JSON_FIELD(current), VD_JSON_FIELD(detections), VD_JSON_FIELD(message));
VD_JSON_RECORD(vd::ipc::SecurityStatus, "struct SecurityStatus", VD_JSON_FIELD(engines),
               VD_JSON_FIELD(realtime_enabled), VD_JSON_FIELD(pack_version),
               VD_JSON_FIELD(rules_loaded), VD_JSON_FIELD(hashes_loaded),
               VD_JSON_FIELD(quarantined), VD_JSON_FIELD(progress), VD_JSON_FIELD(realtime_events));
VD_JSON_RECORD(vd::ipc::PathInfo, "struct PathInfo", VD_JSON_FIELD(path), VD_JSON_FIELD(exists),
               VD_JSON_FIELD(is_dir), VD_JSON_FIELD(is_file), VD_JSON_FIELD(readable),
               VD_JSON_FIELD(problem), VD_JSON_FIELD(problem_kind));
VD_JSON_RECORD(vd::ipc::QuarantineFailure, "struct QuarantineFailure", VD_JSON_FIELD(id),
               VD_JSON_FIELD(reason));
// Successes and failures travel together, so a request for several ids can succeed for some and
// give a reason for each of the others.
VD_JSON_RECORD(vd::ipc::QuarantineResult, "struct QuarantineResult", VD_JSON_FIELD(done),
               VD_JSON_FIELD(failed));
VD_JSON_RECORD(vd::ipc::QuarantineItem, "struct QuarantineItem", VD_JSON_FIELD(id),
               VD_JSON_FIELD(original_path), VD_JSON_FIELD(threat), VD_JSON_FIELD(engine),
               VD_JSON_FIELD(size), VD_JSON_FIELD(quarantined_at));
VD_JSON_RECORD(vd::ipc::HistoryEntry, "struct HistoryEntry", VD_JSON_FIELD(at),
               VD_JSON_FIELD(action), VD_JSON_FIELD(path), VD_JSON_FIELD(threat),
               VD_JSON_FIELD(engine), VD_JSON_FIELD(source));
VD_JSON_RECORD(vd::ipc::UpdateResult, "struct UpdateResult", VD_JSON_FIELD(updated),
               VD_JSON_FIELD(version), VD_JSON_FIELD(message));
// The list sits under a key of its own, here and in the next two records, because the tag needs an
// object to live in; a bare array would have no place for `kind`.
VD_JSON_RECORD(vd::ipc::SecurityReply::QuarantineList,
               "struct variant SecurityReply::QuarantineList", VD_JSON_FIELD(items));
VD_JSON_RECORD(vd::ipc::SecurityReply::Exclusions, "struct variant SecurityReply::Exclusions",
               VD_JSON_FIELD(paths));
VD_JSON_RECORD(vd::ipc::SecurityReply::History, "struct variant SecurityReply::History",
               VD_JSON_FIELD(entries));
// The alternative's fields share one object with `kind` and, in a whole reply, with the outer
// `type`, as in {"type":"security","kind":"exclusions","paths":[]}. A field named `kind` or `type`
// directly in an alternative would therefore repeat a tag key.
VD_JSON_UNION(vd::ipc::SecurityReply, "internally tagged enum SecurityReply", "kind", "status",
              "path_info", "quarantined", "quarantine_list", "exclusions", "history", "updated",
              "done");
