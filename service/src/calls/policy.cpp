/*
 * Assigns each call its policy: how it relates to the maintenance lock, what access and feature it
 * needs, and how it is recorded in the history. call_policy visits the call and overload
 * resolution picks a `row`; for grouped calls a template row visits once more to reach the inner
 * alternative. The rows are put together from small helpers, where recorded makes the history plan
 * and act, guard or admin then lay the access fields over it. The same feature table that
 * feature_action searches is also rendered as the polkit policy file.
 */
#include "calls/policy.hpp"

#include <fmt/format.h>

#include <vector>

#include "call_recording.hpp"
#include "record_text.hpp"

namespace vd::service {

namespace {

using C = ipc::Call;
using M = Maintenance;

// Keeps each field at the default declared in CallPolicy, so changing a default there changes all
// the calls that return this row.
const CallPolicy kReading{};

// An empty list gives an empty text, which as a target is still present, unlike std::nullopt.
std::string join(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// Sets only the lock mode and the history plan. Access, feature and elevation keep their defaults
// until act or admin wraps the result, so a row that returns this directly would be recorded but
// ask for no particular access.
CallPolicy recorded(std::string action, std::string_view section, std::optional<std::string> target = std::nullopt,
                    std::optional<std::string_view> key = std::nullopt, Maintenance maintenance = M::free) {
    return CallPolicy{.maintenance = maintenance,
                      .recording = RecordingPlan{std::move(action), std::move(target), section, key}};
}

// A call that changes the machine, or reads files as root, for `feature`.
CallPolicy act(Feature feature, CallPolicy policy = {}, Access access = Access::act) {
    // Overwrites access and feature whatever the policy held, and leaves lock mode, elevation and
    // recording as they came.
    policy.access = access;
    policy.feature = feature;
    return policy;
}

// The text shown as a scan's target: volume "d" becomes "Unidad D:", and an image at
// "C:\img\disk.vhd" becomes "Imagen disk.vhd", without its folders.
std::string source_target(const ipc::Source& source) {
    switch (source.kind) {
        case ipc::SourceKind::volume: return fmt::format("Unidad {}:", ascii_upper(source.target));
        case ipc::SourceKind::image: return fmt::format("Imagen {}", last_path_component(source.target));
        case ipc::SourceKind::disk: return fmt::format("Disco {}", source.target);
    }
    // Reached only by a kind that none of the cases names.
    return source.target;
}

// ---- status and about ----------------------------------------------------------

CallPolicy row(const C::Ping&) { return kReading; }
CallPolicy row(const C::Status&) { return kReading; }
CallPolicy row(const C::About&) { return kReading; }

// ---- cleaning ------------------------------------------------------------------

CallPolicy row(const C::CleanScan&) { return {.maintenance = M::held}; }
// With M::held the dispatcher holds the maintenance lock around the handler, which takes none
// itself. The target lists the categories as sent, repeats included, since the handler drops
// repeats only later.
CallPolicy row(const C::CleanRun& c) {
    return act(Feature::cleaning,
               recorded("Limpieza de archivos", "clean", join(c.categories), std::nullopt, M::held));
}

// ---- optimisation --------------------------------------------------------------

// The summary only probes the lock; applying takes it for cleaning actions alone.
CallPolicy row(const C::OptimizeSummary&) { return {.maintenance = M::own}; }
// M::own leaves locking to the handler, which takes the lock around each cleaning action. With
// M::held it would wait for a lock its own call already holds.
CallPolicy row(const C::OptimizeApply& c) {
    return act(Feature::optimisation,
               recorded("Optimización aplicada", "optimize", join(c.actions), std::nullopt, M::own));
}
CallPolicy row(const C::StartupList&) { return kReading; }
// The record tells the direction of the change; no target is given, so it doesn't name the
// program.
CallPolicy row(const C::StartupSet& c) {
    return act(Feature::optimisation,
               recorded(c.enabled ? "Programa de inicio activado" : "Programa de inicio desactivado", "optimize"));
}
CallPolicy row(const C::ProcessList&) { return kReading; }
// A peer the authority refuses may still end its own processes: the handler checks the owner.
CallPolicy row(const C::ProcessEnd& c) {
    return act(Feature::optimisation, recorded("Proceso cerrado", "optimize", fmt::format("PID {}", c.pid)),
               Access::act_own);
}
CallPolicy row(const C::AdvancedState&) { return kReading; }
CallPolicy row(const C::AdvancedApply& c) {
    // Every alternative other than SetPowerPlan is read through its `enabled` member, so adding
    // one without that member stops the build here.
    std::string target = std::visit(
        [](const auto& action) -> std::string {
            using A = std::decay_t<decltype(action)>;
            if constexpr (std::is_same_v<A, ipc::AdvancedAction::SetPowerPlan>) {
                return "Plan de energía";
            } else {
                return fmt::format("Hibernación {}", action.enabled ? "activada" : "desactivada");
            }
        },
        c.action.value);
    return act(Feature::optimisation, recorded("Ajuste avanzado del sistema", "optimize", std::move(target)));
}

// ---- history -------------------------------------------------------------------

CallPolicy row(const ipc::HistoryCall::List&) { return kReading; }
CallPolicy row(const ipc::HistoryCall::Get&) { return kReading; }
// Needs access to the history feature but leaves no record of its own.
CallPolicy row(const ipc::HistoryCall::Clear&) { return act(Feature::history); }

// ---- security ------------------------------------------------------------------

using S = ipc::SecurityCall;
constexpr std::string_view kSecurity = "security";

CallPolicy row(const S::Status&) { return kReading; }
// Checking a path or scanning reads files as root on the caller's behalf.
CallPolicy guard(CallPolicy policy = {}) { return act(Feature::security, std::move(policy)); }

CallPolicy row(const S::CheckPath&) { return guard(); }
CallPolicy row(const S::ScanStart& s) {
    // Quick and full scans return at once; a custom one leaves the switch to have its target
    // worked out below. All three pass the same record key.
    switch (s.kind) {
        case ipc::ScanKind::quick: return guard(recorded("Análisis rápido", kSecurity, std::nullopt, kSecurityScanKey));
        case ipc::ScanKind::full: return guard(recorded("Análisis completo", kSecurity, std::nullopt, kSecurityScanKey));
        case ipc::ScanKind::custom: break;
    }
    std::optional<std::string> target;
    // Keeps just the final component: "C:\data\docs\" is recorded as "docs" and "C:\" as "(raíz)".
    // Without a path the record has no target.
    if (s.path) target = last_path_component(*s.path);
    return guard(recorded("Análisis de una ruta", kSecurity, std::move(target), kSecurityScanKey));
}
CallPolicy row(const S::ScanCancel&) { return guard(); }
// The count is of the ids requested; how many were really isolated appears in the summary that
// record_outcome writes.
CallPolicy row(const S::Quarantine& q) {
    return guard(recorded(fmt::format("Cuarentena de {} elemento(s)", q.ids.size()), kSecurity));
}
CallPolicy row(const S::QuarantineList&) { return kReading; }
CallPolicy row(const S::Restore&) { return guard(recorded("Restauración desde la cuarentena", kSecurity)); }
CallPolicy row(const S::DeleteQuarantined&) {
    return guard(recorded("Eliminación definitiva de la cuarentena", kSecurity));
}
CallPolicy row(const S::ExclusionList&) { return kReading; }
// Changing the exclusions asks for the same access as a scan, but is not recorded.
CallPolicy row(const S::ExclusionAdd&) { return guard(); }
CallPolicy row(const S::ExclusionRemove&) { return guard(); }
CallPolicy row(const S::History&) { return kReading; }
CallPolicy row(const S::RealtimeSet& r) {
    return guard(recorded(r.enabled ? "Protección en tiempo real activada" : "Protección en tiempo real desactivada",
                          kSecurity));
}
CallPolicy row(const S::Update&) { return guard(recorded("Actualización de firmas de seguridad", kSecurity)); }

// ---- recovery ------------------------------------------------------------------

using R = ipc::RecoverCall;
constexpr std::string_view kRecovery = "recovery";

// Every recovery operation reads disks: the client and the service must both be elevated.
const CallPolicy kAdminReading{.elevation = Elevation::admin, .access = Access::admin, .feature = Feature::admin};
// The recorded counterpart of kAdminReading: it sets the same three fields and keeps the policy's
// lock mode and history plan. Unlike act, it also sets the elevation.
CallPolicy admin(CallPolicy policy) {
    policy.elevation = Elevation::admin;
    policy.access = Access::admin;
    policy.feature = Feature::admin;
    return policy;
}

CallPolicy row(const R::Volumes&) { return kAdminReading; }
CallPolicy row(const R::Disks&) { return kAdminReading; }
CallPolicy row(const R::BinList&) { return kAdminReading; }
// Two ids on volume "d" give the action "Restauración de 2 elemento(s) de la papelera" and the
// target "Unidad D:".
CallPolicy row(const R::BinRestore& b) {
    return admin(recorded(fmt::format("Restauración de {} elemento(s) de la papelera", b.ids.size()), kRecovery,
                          fmt::format("Unidad {}:", ascii_upper(b.volume))));
}
CallPolicy row(const R::ScanStart& s) {
    // Stays empty if no case matches, so a mode added to RecoverMode needs its case here or its
    // record has no action text.
    std::string action;
    switch (s.mode) {
        case ipc::RecoverMode::deleted: action = "Búsqueda de archivos eliminados"; break;
        case ipc::RecoverMode::deep: action = "Análisis profundo"; break;
        case ipc::RecoverMode::partitions: action = "Análisis de particiones"; break;
    }
    return admin(recorded(std::move(action), kRecovery, source_target(s.source), kRecoverScanKey));
}
CallPolicy row(const R::Status&) { return kAdminReading; }
CallPolicy row(const R::Cancel&) { return kAdminReading; }
CallPolicy row(const R::Results&) { return kAdminReading; }
CallPolicy row(const R::PartitionList&) { return kAdminReading; }
// Has no target, and passes a different key constant from the recovery scan's.
CallPolicy row(const R::Restore& r) {
    return admin(recorded(fmt::format("Recuperación de {} archivo(s)", r.ids.size()), kRecovery, std::nullopt,
                          kRecoverRestoreKey));
}
CallPolicy row(const R::Preview&) { return kAdminReading; }

// ---- uninstaller ---------------------------------------------------------------

using U = ipc::UninstallCall;

// The uninstaller reads and changes the whole machine's registry: admin only.
CallPolicy row(const U::List&) { return kAdminReading; }
CallPolicy row(const U::Command&) { return kAdminReading; }
CallPolicy row(const U::Leftovers&) { return kAdminReading; }
CallPolicy row(const U::LeftoversByName&) { return kAdminReading; }
// Counts the ids asked for; the summary later tells how many were removed and how many failed.
CallPolicy row(const U::Remove& r) {
    return admin(recorded(fmt::format("Eliminación de {} resto(s) de programas", r.ids.size()), "uninstall"));
}

// ---- support -------------------------------------------------------------------

using Sup = ipc::SupportCall;
constexpr std::string_view kSupport = "support";

// Every support request is signed with the device's key and speaks for the whole machine.
CallPolicy row(const Sup::List&) { return act(Feature::support); }
CallPolicy row(const Sup::Get&) { return act(Feature::support); }
CallPolicy row(const Sup::Create&) { return act(Feature::support, recorded("Ticket de soporte creado", kSupport)); }
CallPolicy row(const Sup::Reply&) { return act(Feature::support, recorded("Respuesta enviada al soporte", kSupport)); }
CallPolicy row(const Sup::Remote& r) {
    return act(Feature::support, recorded(r.allow ? "Acceso remoto aceptado" : "Acceso remoto rechazado", kSupport));
}

// ---- management and server -----------------------------------------------------

CallPolicy row(const ipc::ManageCall::Get&) { return kReading; }
CallPolicy row(const ipc::ManageCall::Set&) {
    return act(Feature::management, recorded("Ajustes de gestión remota cambiados", "management"));
}
CallPolicy row(const ipc::ManageCall::RunNow&) {
    return act(Feature::management, recorded("Mantenimiento automático", "management"));
}

CallPolicy row(const ipc::ServerCall::Check&) { return kReading; }
// Only the client's elevation: the service's own is not asked (the handler checks).
CallPolicy row(const ipc::ServerCall::Set&) {
    // Built with act because admin would also set Elevation::admin.
    return act(Feature::admin, recorded("Dirección del servidor cambiada", "settings"), Access::admin);
}

// A sub-call's row is its alternative's.
template <class Sub>
    requires requires(const Sub& s) { s.value.index(); }
// Accepts any type whose `value` has index(), such as the grouped calls. The inner `row` is looked
// up from this point, and argument-dependent lookup searches the ipc namespace, not this one, so a
// new alternative's row must be declared above this template.
CallPolicy row(const Sub& sub) {
    return std::visit([](const auto& alternative) { return row(alternative); }, sub.value);
}

}  // namespace

// A ServerCall::Set takes two steps: this visit finds the ServerCall, whose template row visits
// again and reaches the row for Set.
CallPolicy call_policy(const ipc::Call& call) {
    return std::visit([](const auto& c) { return row(c); }, call.value);
}

// Returns a pointer into kFeatureActions, which the caller doesn't own, or null when the feature
// has no entry there; callers must allow for null.
const FeatureAction* feature_action(Feature feature) {
    for (const auto& action : kFeatureActions) {
        if (action.feature == feature) return &action;
    }
    return nullptr;
}

// Writes one action element for each entry of kFeatureActions, in table order. Ids and messages go
// into the XML unescaped, so table texts must not contain characters such as "&" or "<". The
// message serves as both description and prompt.
std::string render_policy_file() {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
        "<policyconfig>\n"
        "  <vendor>Veldrin</vendor>\n";
    for (const auto& action : kFeatureActions) {
        // The person at the active session acts without a password; anyone
        // else as an administrator, remembered by polkit for a few minutes.
        const std::string_view active = action.admin_only ? "auth_admin_keep" : "yes";
        out += fmt::format(
            "  <action id=\"{}\">\n"
            "    <description>{}</description>\n"
            "    <message>{}</message>\n"
            "    <defaults>\n"
            "      <allow_any>auth_admin_keep</allow_any>\n"
            "      <allow_inactive>auth_admin_keep</allow_inactive>\n"
            "      <allow_active>{}</allow_active>\n"
            "    </defaults>\n"
            "  </action>\n",
            action.id, action.message, action.message, active);
    }
    out += "</policyconfig>\n";
    return out;
}

}  // namespace vd::service
