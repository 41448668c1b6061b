/*
 * Ties the uninstaller's call and reply structs to their JSON form: each record lists its fields,
 * and each union names the key that tells its alternatives apart. Records come before the record
 * or union that holds them, so AppDto stands ahead of UninstallReply::Apps and RemoveFailure ahead
 * of RemoveSummary. The field lists are kept apart from the structs, so a field added, renamed or
 * dropped in one must be carried over to the other.
 */
#pragma once
// The descriptions of the uninstaller; compiled in src/codec_uninstall.cpp.
// Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_RECORD(vd::ipc::UninstallCall::Command, "struct variant UninstallCall::Command",
               VD_JSON_FIELD(id), VD_JSON_FIELD(quiet));
VD_JSON_RECORD(vd::ipc::UninstallCall::Leftovers, "struct variant UninstallCall::Leftovers",
               VD_JSON_FIELD(id));
VD_JSON_RECORD(vd::ipc::UninstallCall::LeftoversByName,
               "struct variant UninstallCall::LeftoversByName", VD_JSON_FIELD(name));
VD_JSON_RECORD(vd::ipc::UninstallCall::Remove, "struct variant UninstallCall::Remove",
               VD_JSON_FIELD(ids));
// `list` is the one tag here with no record described above it; the other four pair with the four
// UninstallCall records in the same order.
VD_JSON_UNION(vd::ipc::UninstallCall, "internally tagged enum UninstallCall", "op", "list",
              "command", "leftovers", "leftovers_by_name", "remove");
VD_JSON_RECORD(vd::ipc::AppDto, "struct AppDto", VD_JSON_FIELD(id), VD_JSON_FIELD(name),
               VD_JSON_FIELD(publisher), VD_JSON_FIELD(version), VD_JSON_FIELD(install_location),
               VD_JSON_FIELD(size_kb), VD_JSON_FIELD(install_date), VD_JSON_FIELD(scope),
               VD_JSON_FIELD(has_uninstaller), VD_JSON_FIELD(has_quiet));
VD_JSON_RECORD(vd::ipc::CommandDto, "struct CommandDto", VD_JSON_FIELD(app_name),
               VD_JSON_FIELD(program), VD_JSON_FIELD(args));
VD_JSON_RECORD(vd::ipc::LeftoverDto, "struct LeftoverDto", VD_JSON_FIELD(id), VD_JSON_FIELD(kind),
               VD_JSON_FIELD(target), VD_JSON_FIELD(value_name), VD_JSON_FIELD(confidence),
               VD_JSON_FIELD(size), VD_JSON_FIELD(category), VD_JSON_FIELD(why));
VD_JSON_RECORD(vd::ipc::LeftoversDto, "struct LeftoversDto", VD_JSON_FIELD(app_name),
               VD_JSON_FIELD(still_installed), VD_JSON_FIELD(items));
VD_JSON_RECORD(vd::ipc::RemoveFailure, "struct RemoveFailure", VD_JSON_FIELD(id),
               VD_JSON_FIELD(target), VD_JSON_FIELD(reason));
VD_JSON_RECORD(vd::ipc::RemoveSummary, "struct RemoveSummary", VD_JSON_FIELD(removed),
               VD_JSON_FIELD(failed), VD_JSON_FIELD(bytes_freed),
               VD_JSON_FIELD(registry_backup_dir));
VD_JSON_RECORD(vd::ipc::UninstallReply::Apps, "struct variant UninstallReply::Apps",
               VD_JSON_FIELD(items));
// The tags name no types, so they pair with the variant's alternatives by position: `apps` with
// Apps, `command` with CommandDto, `leftovers` with LeftoversDto, `removed` with RemoveSummary.
// Reorder both lists together.
VD_JSON_UNION(vd::ipc::UninstallReply, "internally tagged enum UninstallReply", "kind", "apps",
              "command", "leftovers", "removed");
