/*
 * Maps the recovery calls, the state of a running job and its results to JSON. A call is one
 * object whose `op` selects the alternative, and a reply is one whose `kind` does; the remaining
 * keys are that alternative's own fields. Small records such as a volume, a found item or a
 * restore failure are described first, then the replies that carry them. Renaming a member or
 * reordering a list of names changes what both ends of the pipe read and write.
 */
#pragma once
// The descriptions of recovery; compiled in src/codec_recover.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_ENUM(vd::ipc::SourceKind, "volume", "image", "disk");
VD_JSON_ENUM(vd::ipc::RecoverMode, "deleted", "deep", "partitions");
// A request may leave out the last three fields: {"kind":"volume","target":"C"} is enough, and
// offset, from_backup and size then keep their defaults. PartitionDto reports fields with these
// same three names.
VD_JSON_RECORD(vd::ipc::Source, "struct Source", VD_JSON_FIELD(kind), VD_JSON_FIELD(target),
               VD_JSON_DEFAULTED(offset), VD_JSON_DEFAULTED(from_backup), VD_JSON_DEFAULTED(size));
VD_JSON_RECORD(vd::ipc::RecoverCall::BinList, "struct variant RecoverCall::BinList",
               VD_JSON_FIELD(volume));
VD_JSON_RECORD(vd::ipc::RecoverCall::BinRestore, "struct variant RecoverCall::BinRestore",
               VD_JSON_FIELD(volume), VD_JSON_FIELD(ids), VD_JSON_FIELD(dest),
               VD_JSON_DEFAULTED(allow_same_drive));
VD_JSON_RECORD(vd::ipc::RecoverCall::ScanStart, "struct variant RecoverCall::ScanStart",
               VD_JSON_FIELD(source), VD_JSON_FIELD(mode));
// Offset and limit have no default here, unlike those of OpQuery in the operation history, so a
// caller states the page it wants.
VD_JSON_RECORD(vd::ipc::RecoverCall::Results, "struct variant RecoverCall::Results",
               VD_JSON_FIELD(offset), VD_JSON_FIELD(limit), VD_JSON_FIELD(query));
// A request that leaves out allow_same_drive still reads, and gets the default, as in BinRestore.
VD_JSON_RECORD(vd::ipc::RecoverCall::Restore, "struct variant RecoverCall::Restore",
               VD_JSON_FIELD(ids), VD_JSON_FIELD(dest), VD_JSON_DEFAULTED(allow_same_drive));
VD_JSON_RECORD(vd::ipc::RecoverCall::Preview, "struct variant RecoverCall::Preview",
               VD_JSON_FIELD(id));
// The names match the alternatives by position, so a new one goes at the same place in both lists.
// Five of them (volumes, disks, status, cancel, partition_list) have no record of fields above, so
// {"op":"cancel"} is a whole call.
VD_JSON_UNION(vd::ipc::RecoverCall, "internally tagged enum RecoverCall", "op", "volumes", "disks",
              "bin_list", "bin_restore", "scan_start", "status", "cancel", "results",
              "partition_list", "restore", "preview");
VD_JSON_ENUM(vd::ipc::RecoverPhase, "idle", "scanning", "restoring", "done", "cancelled", "failed");
VD_JSON_RECORD(vd::ipc::VolumeDto, "struct VolumeDto", VD_JSON_FIELD(letter), VD_JSON_FIELD(label),
               VD_JSON_FIELD(fs), VD_JSON_FIELD(total), VD_JSON_FIELD(free), VD_JSON_FIELD(kind));
VD_JSON_RECORD(vd::ipc::DiskDto, "struct DiskDto", VD_JSON_FIELD(number), VD_JSON_FIELD(size));
VD_JSON_RECORD(vd::ipc::BinItemDto, "struct BinItemDto", VD_JSON_FIELD(id), VD_JSON_FIELD(name),
               VD_JSON_FIELD(original_path), VD_JSON_FIELD(size), VD_JSON_FIELD(deleted),
               VD_JSON_FIELD(is_dir));
VD_JSON_RECORD(vd::ipc::RestoredFile, "struct RestoredFile", VD_JSON_FIELD(id), VD_JSON_FIELD(path),
               VD_JSON_FIELD(size));
VD_JSON_RECORD(vd::ipc::RestoreFailure, "struct RestoreFailure", VD_JSON_FIELD(id),
               VD_JSON_FIELD(reason));
// `files` and `failed` stand side by side, so one summary can report a restore that worked only in
// part.
VD_JSON_RECORD(vd::ipc::RestoreSummary, "struct RestoreSummary", VD_JSON_FIELD(dest),
               VD_JSON_FIELD(files), VD_JSON_FIELD(failed), VD_JSON_FIELD(bytes));
VD_JSON_RECORD(vd::ipc::RecoverStatus, "struct RecoverStatus", VD_JSON_FIELD(phase),
               VD_JSON_FIELD(mode), VD_JSON_FIELD(source_label), VD_JSON_FIELD(done),
               VD_JSON_FIELD(total), VD_JSON_FIELD(found), VD_JSON_FIELD(message),
               VD_JSON_FIELD(restore), VD_JSON_FIELD(notes));
VD_JSON_RECORD(vd::ipc::RecoverItem, "struct RecoverItem", VD_JSON_FIELD(id), VD_JSON_FIELD(name),
               VD_JSON_FIELD(path), VD_JSON_FIELD(size), VD_JSON_FIELD(mtime),
               VD_JSON_FIELD(health), VD_JSON_FIELD(intact_pct), VD_JSON_FIELD(category),
               VD_JSON_FIELD(note));
VD_JSON_RECORD(vd::ipc::PartitionDto, "struct PartitionDto", VD_JSON_FIELD(offset),
               VD_JSON_FIELD(size), VD_JSON_FIELD(fs), VD_JSON_FIELD(in_table),
               VD_JSON_FIELD(from_backup), VD_JSON_FIELD(name));
VD_JSON_RECORD(vd::ipc::PreviewDto, "struct PreviewDto", VD_JSON_FIELD(format), VD_JSON_FIELD(data),
               VD_JSON_FIELD(note));
VD_JSON_RECORD(vd::ipc::RecoverReply::Volumes, "struct variant RecoverReply::Volumes",
               VD_JSON_FIELD(items));
VD_JSON_RECORD(vd::ipc::RecoverReply::Disks, "struct variant RecoverReply::Disks",
               VD_JSON_FIELD(items));
VD_JSON_RECORD(vd::ipc::RecoverReply::Bin, "struct variant RecoverReply::Bin",
               VD_JSON_FIELD(items));
// `total` travels beside `items` because one page may hold fewer entries than there are: with a
// total of 250 and a limit of 100, the pages start at offsets 0, 100 and 200.
VD_JSON_RECORD(vd::ipc::RecoverReply::Results, "struct variant RecoverReply::Results",
               VD_JSON_FIELD(total), VD_JSON_FIELD(items));
VD_JSON_RECORD(vd::ipc::RecoverReply::Partitions, "struct variant RecoverReply::Partitions",
               VD_JSON_FIELD(items));
VD_JSON_UNION(vd::ipc::RecoverReply, "internally tagged enum RecoverReply", "kind", "volumes",
              "disks", "bin", "restored", "status", "results", "partitions", "preview", "done");
