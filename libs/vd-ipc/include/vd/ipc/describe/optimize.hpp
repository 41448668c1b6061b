/*
 * Maps the optimisation calls and their results to JSON. The Call records travel as the `params`
 * of a request, while the summary, report, lists and advanced state travel as replies. Reading and
 * writing share each table, so renaming a member changes its key in both directions. Nested types
 * stand ahead of the records that hold them, and the two unions put their tag among the fields of
 * the chosen alternative.
 */
#pragma once
// The descriptions of optimisation: summary, actions, start-up entries, processes, power; compiled
// in src/codec_optimize.cpp. Include it only to read or write one of these records on its own.

#include "vd/ipc/codec_units.hpp"

VD_JSON_RECORD(vd::ipc::AdvancedAction::SetPowerPlan, "struct variant AdvancedAction::SetPowerPlan",
               VD_JSON_FIELD(guid));
VD_JSON_RECORD(vd::ipc::AdvancedAction::SetHibernation,
               "struct variant AdvancedAction::SetHibernation", VD_JSON_FIELD(enabled));
// The tag key is itself `action`, so inside AdvancedApply the word appears twice: in
// {"action":{"action":"set_hibernation","enabled":false}} the outer key is the field and the inner
// one the tag.
VD_JSON_UNION(vd::ipc::AdvancedAction, "internally tagged enum AdvancedAction", "action",
              "set_power_plan", "set_hibernation");
VD_JSON_OBJECT_RECORD(vd::ipc::Call::OptimizeApply, "struct variant Call::OptimizeApply",
                      VD_JSON_FIELD(actions));
VD_JSON_OBJECT_RECORD(vd::ipc::Call::StartupSet, "struct variant Call::StartupSet",
                      VD_JSON_FIELD(id), VD_JSON_FIELD(enabled));
// A pid can be reused once its process has ended, so start_time travels with it to tell the
// intended process from a later one with the same number. ProcessInfo lists the same pair.
VD_JSON_OBJECT_RECORD(vd::ipc::Call::ProcessEnd, "struct variant Call::ProcessEnd",
                      VD_JSON_FIELD(pid), VD_JSON_FIELD(start_time));
VD_JSON_OBJECT_RECORD(vd::ipc::Call::AdvancedApply, "struct variant Call::AdvancedApply",
                      VD_JSON_FIELD(action));
VD_JSON_ENUM(vd::ipc::Severity, "info", "warn");
VD_JSON_ENUM(vd::ipc::StartupScope, "user", "machine");
VD_JSON_RECORD(vd::ipc::DiskInfo, "struct DiskInfo", VD_JSON_FIELD(mount), VD_JSON_FIELD(total),
               VD_JSON_FIELD(free));
VD_JSON_RECORD(vd::ipc::SuggestionAction::Goto, "struct variant SuggestionAction::Goto",
               VD_JSON_FIELD(page));
// Only `goto` has a record of fields here, as in {"kind":"goto","page":…}.
VD_JSON_UNION(vd::ipc::SuggestionAction, "internally tagged enum SuggestionAction", "kind", "apply",
              "goto");
VD_JSON_RECORD(vd::ipc::Recommendation, "struct Recommendation", VD_JSON_FIELD(id),
               VD_JSON_FIELD(severity), VD_JSON_FIELD(text), VD_JSON_FIELD(action));
VD_JSON_RECORD(vd::ipc::SystemSummary, "struct SystemSummary", VD_JSON_FIELD(cpu_percent),
               VD_JSON_FIELD(cpu_cores), VD_JSON_FIELD(mem_total), VD_JSON_FIELD(mem_used),
               VD_JSON_FIELD(swap_total), VD_JSON_FIELD(swap_used), VD_JSON_FIELD(uptime_secs),
               VD_JSON_FIELD(process_count), VD_JSON_FIELD(disks), VD_JSON_FIELD(startup_enabled),
               VD_JSON_FIELD(recommendations));
VD_JSON_RECORD(vd::ipc::ReportItem, "struct ReportItem", VD_JSON_FIELD(id), VD_JSON_FIELD(ok),
               VD_JSON_FIELD(detail));
VD_JSON_RECORD(vd::ipc::OptimizeReport, "struct OptimizeReport", VD_JSON_FIELD(items),
               VD_JSON_FIELD(freed_bytes));
VD_JSON_RECORD(vd::ipc::StartupEntry, "struct StartupEntry", VD_JSON_FIELD(id), VD_JSON_FIELD(name),
               VD_JSON_FIELD(command), VD_JSON_FIELD(scope), VD_JSON_FIELD(source),
               VD_JSON_FIELD(enabled), VD_JSON_FIELD(target_exists));
VD_JSON_RECORD(vd::ipc::StartupList, "struct StartupList", VD_JSON_FIELD(entries));
// `protected` is a C++ keyword, so the member is protected_ and its key is spelled out by hand;
// VD_JSON_FIELD would tie the key to the member's name.
VD_JSON_RECORD(vd::ipc::ProcessInfo, "struct ProcessInfo", VD_JSON_FIELD(pid),
               VD_JSON_FIELD(start_time), VD_JSON_FIELD(name), VD_JSON_FIELD(memory),
               VD_JSON_FIELD(cpu_percent), ::vd::json::field("protected", &Self::protected_));
VD_JSON_RECORD(vd::ipc::ProcessList, "struct ProcessList", VD_JSON_FIELD(processes));
VD_JSON_RECORD(vd::ipc::PowerPlan, "struct PowerPlan", VD_JSON_FIELD(guid), VD_JSON_FIELD(name),
               VD_JSON_FIELD(active));
VD_JSON_RECORD(vd::ipc::AdvancedState, "struct AdvancedState", VD_JSON_FIELD(power_plans),
               VD_JSON_FIELD(hibernation_enabled), VD_JSON_FIELD(hiberfil_bytes));
