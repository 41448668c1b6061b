#pragma once
// The one description of every message type: field names and order, presence,
// expectation texts, variant names. The readers (from text and from buffered
// values) and the writer all derive from these tables, so the service, the
// desktop program and the history file agree by construction.
//
// Most code wants codec.hpp; include this header to use the generic calls of
// vd-json (json::from_value<T>, json::write<T>) on a single record.

#include <array>
#include <string_view>

#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/json/describe.hpp"

namespace vd::ipc::detail {
template <class... S>
constexpr std::array<std::string_view, sizeof...(S)> wire_names(S... s) {
    return {std::string_view(s)...};
}
}  // namespace vd::ipc::detail

namespace vd::json {

// The call is adjacently tagged ("method" and "params") with forms no generic
// reader covers; it is read and written by hand in codec.cpp.
template <>
struct Codec<vd::ipc::Call> {
    static ReadStatus read(Reader& r, vd::ipc::Call& out);
    static ReadStatus read(Value& v, vd::ipc::Call& out);
    static void write(std::string& out, const vd::ipc::Call& call);
};

#define VD_IPC_RECORD(T, NAME, ...)                                     \
    template <>                                                         \
    struct Describe<T> {                                                \
        using Self = T;                                                 \
        static constexpr std::string_view name = NAME;                  \
        static constexpr auto fields = ::vd::json::fields(__VA_ARGS__); \
    }
// Record variants of the call itself accept no array form.
#define VD_IPC_OBJECT_RECORD(T, NAME, ...)                              \
    template <>                                                         \
    struct Describe<T> {                                                \
        using Self = T;                                                 \
        static constexpr std::string_view name = NAME;                  \
        static constexpr bool array_form = false;                       \
        static constexpr auto fields = ::vd::json::fields(__VA_ARGS__); \
    }
#define VD_IPC_UNION(T, NAME, TAG, ...)                                           \
    template <>                                                                   \
    struct DescribeUnion<T> {                                                     \
        static constexpr std::string_view name = NAME;                            \
        static constexpr std::string_view tag = TAG;                              \
        static constexpr auto names = ::vd::ipc::detail::wire_names(__VA_ARGS__); \
    }
#define VD_IPC_ENUM(E, ...)                                                       \
    template <>                                                                   \
    struct DescribeEnum<E> {                                                      \
        static constexpr auto names = ::vd::ipc::detail::wire_names(__VA_ARGS__); \
    }
#define VD_F(m) ::vd::json::field(#m, &Self::m)
#define VD_D(m) ::vd::json::defaulted(#m, &Self::m)

// --- calls --------------------------------------------------------------------

VD_IPC_ENUM(vd::ipc::SourceKind, "volume", "image", "disk");
VD_IPC_ENUM(vd::ipc::RecoverMode, "deleted", "deep", "partitions");
VD_IPC_ENUM(vd::ipc::ScanKind, "quick", "full", "custom");

VD_IPC_RECORD(vd::ipc::Source, "struct Source", VD_F(kind), VD_F(target), VD_D(offset),
              VD_D(from_backup), VD_D(size));
VD_IPC_RECORD(vd::ipc::OpQuery, "struct OpQuery", VD_F(text), VD_F(section), VD_F(status),
              VD_F(from), VD_F(to), VD_D(offset), VD_D(limit));

VD_IPC_RECORD(vd::ipc::ServerCall::Set, "struct variant ServerCall::Set", VD_F(url));
VD_IPC_UNION(vd::ipc::ServerCall, "internally tagged enum ServerCall", "op", "check", "set");

VD_IPC_RECORD(vd::ipc::ManageCall::Set, "struct variant ManageCall::Set", VD_F(remote_enabled),
              VD_F(auto_clean), VD_F(auto_days));
VD_IPC_UNION(vd::ipc::ManageCall, "internally tagged enum ManageCall", "op", "get", "set",
             "run_now");

VD_IPC_RECORD(vd::ipc::HistoryCall::List, "struct variant HistoryCall::List", VD_F(query));
VD_IPC_RECORD(vd::ipc::HistoryCall::Get, "struct variant HistoryCall::Get", VD_F(id));
VD_IPC_UNION(vd::ipc::HistoryCall, "internally tagged enum HistoryCall", "op", "list", "get",
             "clear");

VD_IPC_RECORD(vd::ipc::SupportCall::Get, "struct variant SupportCall::Get", VD_F(id));
VD_IPC_RECORD(vd::ipc::SupportCall::Create, "struct variant SupportCall::Create", VD_F(subject),
              VD_F(body));
VD_IPC_RECORD(vd::ipc::SupportCall::Reply, "struct variant SupportCall::Reply", VD_F(id),
              VD_F(body));
VD_IPC_RECORD(vd::ipc::SupportCall::Remote, "struct variant SupportCall::Remote", VD_F(id),
              VD_F(allow), VD_F(control));
VD_IPC_UNION(vd::ipc::SupportCall, "internally tagged enum SupportCall", "op", "list", "get",
             "create", "reply", "remote");

VD_IPC_RECORD(vd::ipc::UninstallCall::Command, "struct variant UninstallCall::Command", VD_F(id),
              VD_F(quiet));
VD_IPC_RECORD(vd::ipc::UninstallCall::Leftovers, "struct variant UninstallCall::Leftovers",
              VD_F(id));
VD_IPC_RECORD(vd::ipc::UninstallCall::LeftoversByName,
              "struct variant UninstallCall::LeftoversByName", VD_F(name));
VD_IPC_RECORD(vd::ipc::UninstallCall::Remove, "struct variant UninstallCall::Remove", VD_F(ids));
VD_IPC_UNION(vd::ipc::UninstallCall, "internally tagged enum UninstallCall", "op", "list",
             "command", "leftovers", "leftovers_by_name", "remove");

VD_IPC_RECORD(vd::ipc::AdvancedAction::SetPowerPlan, "struct variant AdvancedAction::SetPowerPlan",
              VD_F(guid));
VD_IPC_RECORD(vd::ipc::AdvancedAction::SetHibernation,
              "struct variant AdvancedAction::SetHibernation", VD_F(enabled));
VD_IPC_UNION(vd::ipc::AdvancedAction, "internally tagged enum AdvancedAction", "action",
             "set_power_plan", "set_hibernation");

VD_IPC_RECORD(vd::ipc::RecoverCall::BinList, "struct variant RecoverCall::BinList", VD_F(volume));
VD_IPC_RECORD(vd::ipc::RecoverCall::BinRestore, "struct variant RecoverCall::BinRestore",
              VD_F(volume), VD_F(ids), VD_F(dest), VD_D(allow_same_drive));
VD_IPC_RECORD(vd::ipc::RecoverCall::ScanStart, "struct variant RecoverCall::ScanStart",
              VD_F(source), VD_F(mode));
VD_IPC_RECORD(vd::ipc::RecoverCall::Results, "struct variant RecoverCall::Results", VD_F(offset),
              VD_F(limit), VD_F(query));
VD_IPC_RECORD(vd::ipc::RecoverCall::Restore, "struct variant RecoverCall::Restore", VD_F(ids),
              VD_F(dest), VD_D(allow_same_drive));
VD_IPC_RECORD(vd::ipc::RecoverCall::Preview, "struct variant RecoverCall::Preview", VD_F(id));
VD_IPC_UNION(vd::ipc::RecoverCall, "internally tagged enum RecoverCall", "op", "volumes", "disks",
             "bin_list", "bin_restore", "scan_start", "status", "cancel", "results",
             "partition_list", "restore", "preview");

VD_IPC_RECORD(vd::ipc::SecurityCall::CheckPath, "struct variant SecurityCall::CheckPath",
              VD_F(path));
VD_IPC_RECORD(vd::ipc::SecurityCall::ScanStart, "struct variant SecurityCall::ScanStart",
              VD_F(kind), VD_F(path));
VD_IPC_RECORD(vd::ipc::SecurityCall::Quarantine, "struct variant SecurityCall::Quarantine",
              VD_F(ids));
VD_IPC_RECORD(vd::ipc::SecurityCall::Restore, "struct variant SecurityCall::Restore", VD_F(id));
VD_IPC_RECORD(vd::ipc::SecurityCall::DeleteQuarantined,
              "struct variant SecurityCall::DeleteQuarantined", VD_F(id));
VD_IPC_RECORD(vd::ipc::SecurityCall::ExclusionAdd, "struct variant SecurityCall::ExclusionAdd",
              VD_F(path));
VD_IPC_RECORD(vd::ipc::SecurityCall::ExclusionRemove,
              "struct variant SecurityCall::ExclusionRemove", VD_F(path));
VD_IPC_RECORD(vd::ipc::SecurityCall::RealtimeSet, "struct variant SecurityCall::RealtimeSet",
              VD_F(enabled));
VD_IPC_UNION(vd::ipc::SecurityCall, "internally tagged enum SecurityCall", "op", "status",
             "check_path", "scan_start", "scan_cancel", "quarantine", "quarantine_list", "restore",
             "delete_quarantined", "exclusion_list", "exclusion_add", "exclusion_remove", "history",
             "realtime_set", "update");

VD_IPC_OBJECT_RECORD(vd::ipc::Call::CleanRun, "struct variant Call::CleanRun", VD_F(categories));
VD_IPC_OBJECT_RECORD(vd::ipc::Call::OptimizeApply, "struct variant Call::OptimizeApply",
                     VD_F(actions));
VD_IPC_OBJECT_RECORD(vd::ipc::Call::StartupSet, "struct variant Call::StartupSet", VD_F(id),
                     VD_F(enabled));
VD_IPC_OBJECT_RECORD(vd::ipc::Call::ProcessEnd, "struct variant Call::ProcessEnd", VD_F(pid),
                     VD_F(start_time));
VD_IPC_OBJECT_RECORD(vd::ipc::Call::AdvancedApply, "struct variant Call::AdvancedApply",
                     VD_F(action));

VD_IPC_RECORD(vd::ipc::Request, "struct Request", VD_F(id), VD_F(call));

// --- status, about, server, management, history -------------------------------

// A status without `elevated` reads as not elevated; about has no such default.
VD_IPC_RECORD(vd::ipc::ServiceStatus, "struct ServiceStatus", VD_F(version), VD_F(uptime_secs),
              VD_D(elevated));
VD_IPC_RECORD(vd::ipc::DriveInfo, "struct DriveInfo", VD_F(mount), VD_F(fs), VD_F(total),
              VD_F(free), VD_F(removable));
VD_IPC_RECORD(vd::ipc::ServiceItem, "struct ServiceItem", VD_F(name), VD_F(state), VD_F(detail));
VD_IPC_RECORD(vd::ipc::AboutInfo, "struct AboutInfo", VD_F(device_name), VD_F(os_name),
              VD_F(os_version), VD_F(os_build), VD_F(arch), VD_F(user), VD_F(cpu), VD_F(cpu_cores),
              VD_F(mem_total), VD_F(mem_available), VD_F(drives), VD_F(app_version),
              VD_F(service_version), VD_F(service_started), VD_F(elevated), VD_F(portable),
              VD_F(services), VD_F(system_uptime_secs), VD_F(boot_time));
VD_IPC_RECORD(vd::ipc::ServerStatus, "struct ServerStatus", VD_F(configured), VD_F(url),
              VD_F(source), VD_F(reachable), VD_F(kind), VD_F(message), VD_F(latency_ms),
              VD_F(checked_at));
VD_IPC_RECORD(vd::ipc::SupportReply, "struct SupportReply", VD_F(json), VD_F(server));
VD_IPC_RECORD(vd::ipc::ManageSettings, "struct ManageSettings", VD_F(remote_enabled),
              VD_F(auto_clean), VD_F(auto_days));
VD_IPC_RECORD(vd::ipc::ManageLog, "struct ManageLog", VD_F(at), VD_F(kind), VD_F(ok), VD_F(detail));
VD_IPC_RECORD(vd::ipc::ManageState, "struct ManageState", VD_F(settings), VD_F(next_auto),
              VD_F(log));
VD_IPC_RECORD(vd::ipc::OpRecord, "struct OpRecord", VD_F(id), VD_F(start), VD_F(end), VD_F(section),
              VD_F(action), VD_F(status), VD_F(summary), VD_F(error), VD_F(target));
VD_IPC_RECORD(vd::ipc::OpPage, "struct OpPage", VD_F(total), VD_F(entries));
VD_IPC_UNION(vd::ipc::HistoryReply, "internally tagged enum HistoryReply", "kind", "page", "one",
             "done");

// --- cleaning and optimisation -------------------------------------------------

VD_IPC_ENUM(vd::ipc::CleanTier, "basic", "deep");
VD_IPC_ENUM(vd::ipc::Severity, "info", "warn");
VD_IPC_ENUM(vd::ipc::StartupScope, "user", "machine");

VD_IPC_RECORD(vd::ipc::CleanCategory, "struct CleanCategory", VD_F(id), VD_F(label),
              VD_F(description), VD_F(tier), VD_F(allowed), VD_F(files), VD_F(bytes),
              VD_F(skipped_recent), VD_F(locations), VD_F(examples));
VD_IPC_RECORD(vd::ipc::CleanScan, "struct CleanScan", VD_F(categories));
VD_IPC_RECORD(vd::ipc::CleanOutcome, "struct CleanOutcome", VD_F(id), VD_F(label),
              VD_F(files_deleted), VD_F(bytes_freed), VD_F(skipped_recent), VD_F(locked),
              VD_F(failed));
VD_IPC_RECORD(vd::ipc::CleanRunResult, "struct CleanRunResult", VD_F(outcomes), VD_F(files_deleted),
              VD_F(bytes_freed));
VD_IPC_RECORD(vd::ipc::DiskInfo, "struct DiskInfo", VD_F(mount), VD_F(total), VD_F(free));
VD_IPC_RECORD(vd::ipc::SuggestionAction::Goto, "struct variant SuggestionAction::Goto", VD_F(page));
VD_IPC_UNION(vd::ipc::SuggestionAction, "internally tagged enum SuggestionAction", "kind", "apply",
             "goto");
VD_IPC_RECORD(vd::ipc::Recommendation, "struct Recommendation", VD_F(id), VD_F(severity),
              VD_F(text), VD_F(action));
VD_IPC_RECORD(vd::ipc::SystemSummary, "struct SystemSummary", VD_F(cpu_percent), VD_F(cpu_cores),
              VD_F(mem_total), VD_F(mem_used), VD_F(swap_total), VD_F(swap_used), VD_F(uptime_secs),
              VD_F(process_count), VD_F(disks), VD_F(startup_enabled), VD_F(recommendations));
VD_IPC_RECORD(vd::ipc::ReportItem, "struct ReportItem", VD_F(id), VD_F(ok), VD_F(detail));
VD_IPC_RECORD(vd::ipc::OptimizeReport, "struct OptimizeReport", VD_F(items), VD_F(freed_bytes));
VD_IPC_RECORD(vd::ipc::StartupEntry, "struct StartupEntry", VD_F(id), VD_F(name), VD_F(command),
              VD_F(scope), VD_F(source), VD_F(enabled), VD_F(target_exists));
VD_IPC_RECORD(vd::ipc::StartupList, "struct StartupList", VD_F(entries));
VD_IPC_RECORD(vd::ipc::ProcessInfo, "struct ProcessInfo", VD_F(pid), VD_F(start_time), VD_F(name),
              VD_F(memory), VD_F(cpu_percent), ::vd::json::field("protected", &Self::protected_));
VD_IPC_RECORD(vd::ipc::ProcessList, "struct ProcessList", VD_F(processes));
VD_IPC_RECORD(vd::ipc::PowerPlan, "struct PowerPlan", VD_F(guid), VD_F(name), VD_F(active));
VD_IPC_RECORD(vd::ipc::AdvancedState, "struct AdvancedState", VD_F(power_plans),
              VD_F(hibernation_enabled), VD_F(hiberfil_bytes));

// --- security ---------------------------------------------------------------------

VD_IPC_ENUM(vd::ipc::ScanState, "idle", "running", "finished", "cancelled", "failed");
VD_IPC_ENUM(vd::ipc::DetectionState, "detected", "quarantined", "failed");

VD_IPC_RECORD(vd::ipc::EngineInfo, "struct EngineInfo", VD_F(id), VD_F(name), VD_F(available),
              VD_F(detail));
VD_IPC_RECORD(vd::ipc::Detection, "struct Detection", VD_F(id), VD_F(path), VD_F(threat),
              VD_F(engine), VD_F(sha256), VD_F(size), VD_F(detected_at), VD_F(state));
VD_IPC_RECORD(vd::ipc::ScanProgress, "struct ScanProgress", VD_F(state), VD_F(kind),
              VD_F(started_at), VD_F(finished_at), VD_F(files_scanned), VD_F(bytes_scanned),
              VD_F(stage), VD_F(current), VD_F(detections), VD_F(message));
VD_IPC_RECORD(vd::ipc::SecurityStatus, "struct SecurityStatus", VD_F(engines),
              VD_F(realtime_enabled), VD_F(pack_version), VD_F(rules_loaded), VD_F(hashes_loaded),
              VD_F(quarantined), VD_F(progress), VD_F(realtime_events));
VD_IPC_RECORD(vd::ipc::PathInfo, "struct PathInfo", VD_F(path), VD_F(exists), VD_F(is_dir),
              VD_F(is_file), VD_F(readable), VD_F(problem), VD_F(problem_kind));
VD_IPC_RECORD(vd::ipc::QuarantineFailure, "struct QuarantineFailure", VD_F(id), VD_F(reason));
VD_IPC_RECORD(vd::ipc::QuarantineResult, "struct QuarantineResult", VD_F(done), VD_F(failed));
VD_IPC_RECORD(vd::ipc::QuarantineItem, "struct QuarantineItem", VD_F(id), VD_F(original_path),
              VD_F(threat), VD_F(engine), VD_F(size), VD_F(quarantined_at));
VD_IPC_RECORD(vd::ipc::HistoryEntry, "struct HistoryEntry", VD_F(at), VD_F(action), VD_F(path),
              VD_F(threat), VD_F(engine), VD_F(source));
VD_IPC_RECORD(vd::ipc::UpdateResult, "struct UpdateResult", VD_F(updated), VD_F(version),
              VD_F(message));
VD_IPC_RECORD(vd::ipc::SecurityReply::QuarantineList,
              "struct variant SecurityReply::QuarantineList", VD_F(items));
VD_IPC_RECORD(vd::ipc::SecurityReply::Exclusions, "struct variant SecurityReply::Exclusions",
              VD_F(paths));
VD_IPC_RECORD(vd::ipc::SecurityReply::History, "struct variant SecurityReply::History",
              VD_F(entries));
VD_IPC_UNION(vd::ipc::SecurityReply, "internally tagged enum SecurityReply", "kind", "status",
             "path_info", "quarantined", "quarantine_list", "exclusions", "history", "updated",
             "done");

// --- recovery ---------------------------------------------------------------------

VD_IPC_ENUM(vd::ipc::RecoverPhase, "idle", "scanning", "restoring", "done", "cancelled", "failed");

VD_IPC_RECORD(vd::ipc::VolumeDto, "struct VolumeDto", VD_F(letter), VD_F(label), VD_F(fs),
              VD_F(total), VD_F(free), VD_F(kind));
VD_IPC_RECORD(vd::ipc::DiskDto, "struct DiskDto", VD_F(number), VD_F(size));
VD_IPC_RECORD(vd::ipc::BinItemDto, "struct BinItemDto", VD_F(id), VD_F(name), VD_F(original_path),
              VD_F(size), VD_F(deleted), VD_F(is_dir));
VD_IPC_RECORD(vd::ipc::RestoredFile, "struct RestoredFile", VD_F(id), VD_F(path), VD_F(size));
VD_IPC_RECORD(vd::ipc::RestoreFailure, "struct RestoreFailure", VD_F(id), VD_F(reason));
VD_IPC_RECORD(vd::ipc::RestoreSummary, "struct RestoreSummary", VD_F(dest), VD_F(files),
              VD_F(failed), VD_F(bytes));
VD_IPC_RECORD(vd::ipc::RecoverStatus, "struct RecoverStatus", VD_F(phase), VD_F(mode),
              VD_F(source_label), VD_F(done), VD_F(total), VD_F(found), VD_F(message),
              VD_F(restore), VD_F(notes));
VD_IPC_RECORD(vd::ipc::RecoverItem, "struct RecoverItem", VD_F(id), VD_F(name), VD_F(path),
              VD_F(size), VD_F(mtime), VD_F(health), VD_F(intact_pct), VD_F(category), VD_F(note));
VD_IPC_RECORD(vd::ipc::PartitionDto, "struct PartitionDto", VD_F(offset), VD_F(size), VD_F(fs),
              VD_F(in_table), VD_F(from_backup), VD_F(name));
VD_IPC_RECORD(vd::ipc::PreviewDto, "struct PreviewDto", VD_F(format), VD_F(data), VD_F(note));
VD_IPC_RECORD(vd::ipc::RecoverReply::Volumes, "struct variant RecoverReply::Volumes", VD_F(items));
VD_IPC_RECORD(vd::ipc::RecoverReply::Disks, "struct variant RecoverReply::Disks", VD_F(items));
VD_IPC_RECORD(vd::ipc::RecoverReply::Bin, "struct variant RecoverReply::Bin", VD_F(items));
VD_IPC_RECORD(vd::ipc::RecoverReply::Results, "struct variant RecoverReply::Results", VD_F(total),
              VD_F(items));
VD_IPC_RECORD(vd::ipc::RecoverReply::Partitions, "struct variant RecoverReply::Partitions",
              VD_F(items));
VD_IPC_UNION(vd::ipc::RecoverReply, "internally tagged enum RecoverReply", "kind", "volumes",
             "disks", "bin", "restored", "status", "results", "partitions", "preview", "done");

// --- uninstaller --------------------------------------------------------------------

VD_IPC_RECORD(vd::ipc::AppDto, "struct AppDto", VD_F(id), VD_F(name), VD_F(publisher),
              VD_F(version), VD_F(install_location), VD_F(size_kb), VD_F(install_date), VD_F(scope),
              VD_F(has_uninstaller), VD_F(has_quiet));
VD_IPC_RECORD(vd::ipc::CommandDto, "struct CommandDto", VD_F(app_name), VD_F(program), VD_F(args));
VD_IPC_RECORD(vd::ipc::LeftoverDto, "struct LeftoverDto", VD_F(id), VD_F(kind), VD_F(target),
              VD_F(value_name), VD_F(confidence), VD_F(size), VD_F(category), VD_F(why));
VD_IPC_RECORD(vd::ipc::LeftoversDto, "struct LeftoversDto", VD_F(app_name), VD_F(still_installed),
              VD_F(items));
VD_IPC_RECORD(vd::ipc::RemoveFailure, "struct RemoveFailure", VD_F(id), VD_F(target), VD_F(reason));
VD_IPC_RECORD(vd::ipc::RemoveSummary, "struct RemoveSummary", VD_F(removed), VD_F(failed),
              VD_F(bytes_freed), VD_F(registry_backup_dir));
VD_IPC_RECORD(vd::ipc::UninstallReply::Apps, "struct variant UninstallReply::Apps", VD_F(items));
VD_IPC_UNION(vd::ipc::UninstallReply, "internally tagged enum UninstallReply", "kind", "apps",
             "command", "leftovers", "removed");

// --- the reply ------------------------------------------------------------------------

VD_IPC_RECORD(vd::ipc::Reply::Error, "struct variant Reply::Error", VD_F(code), VD_F(message));
VD_IPC_UNION(vd::ipc::Reply, "internally tagged enum Reply", "type", "pong", "status", "clean_scan",
             "clean_run", "optimize_summary", "optimize_report", "startup_list", "process_list",
             "advanced_state", "security", "recover", "uninstall", "support", "manage", "history",
             "about", "server", "done", "error");
VD_IPC_RECORD(vd::ipc::Response, "struct Response", VD_F(id), VD_F(reply));

#undef VD_F
#undef VD_D
#undef VD_IPC_ENUM
#undef VD_IPC_UNION
#undef VD_IPC_OBJECT_RECORD
#undef VD_IPC_RECORD

}  // namespace vd::json
