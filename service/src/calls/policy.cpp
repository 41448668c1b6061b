#include "calls/policy.hpp"

#include <fmt/format.h>

#include <vector>

#include "call_recording.hpp"
#include "record_text.hpp"

namespace vd::service {

namespace {

using C = ipc::Call;
using M = Maintenance;

const CallPolicy kReading{};

std::string join(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

CallPolicy recorded(std::string action, std::string_view section, std::optional<std::string> target = std::nullopt,
                    std::optional<std::string_view> key = std::nullopt, Maintenance maintenance = M::free) {
    return CallPolicy{maintenance, Elevation::none, RecordingPlan{std::move(action), std::move(target), section, key}};
}

std::string source_target(const ipc::Source& source) {
    switch (source.kind) {
        case ipc::SourceKind::volume: return fmt::format("Unidad {}:", ascii_upper(source.target));
        case ipc::SourceKind::image: return fmt::format("Imagen {}", last_path_component(source.target));
        case ipc::SourceKind::disk: return fmt::format("Disco {}", source.target);
    }
    return source.target;
}

// ---- status and about ----------------------------------------------------------

CallPolicy row(const C::Ping&) { return kReading; }
CallPolicy row(const C::Status&) { return kReading; }
CallPolicy row(const C::About&) { return kReading; }

// ---- cleaning ------------------------------------------------------------------

CallPolicy row(const C::CleanScan&) { return {.maintenance = M::held}; }
CallPolicy row(const C::CleanRun& c) {
    return recorded("Limpieza de archivos", "clean", join(c.categories), std::nullopt, M::held);
}

// ---- optimisation --------------------------------------------------------------

// The summary only probes the lock; applying takes it for cleaning actions alone.
CallPolicy row(const C::OptimizeSummary&) { return {.maintenance = M::own}; }
CallPolicy row(const C::OptimizeApply& c) {
    return recorded("Optimización aplicada", "optimize", join(c.actions), std::nullopt, M::own);
}
CallPolicy row(const C::StartupList&) { return kReading; }
CallPolicy row(const C::StartupSet& c) {
    return recorded(c.enabled ? "Programa de inicio activado" : "Programa de inicio desactivado", "optimize");
}
CallPolicy row(const C::ProcessList&) { return kReading; }
// A client that is not elevated may still end its own processes: the handler checks the owner.
CallPolicy row(const C::ProcessEnd& c) { return recorded("Proceso cerrado", "optimize", fmt::format("PID {}", c.pid)); }
CallPolicy row(const C::AdvancedState&) { return kReading; }
CallPolicy row(const C::AdvancedApply& c) {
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
    return recorded("Ajuste avanzado del sistema", "optimize", std::move(target));
}

// ---- history -------------------------------------------------------------------

CallPolicy row(const ipc::HistoryCall::List&) { return kReading; }
CallPolicy row(const ipc::HistoryCall::Get&) { return kReading; }
CallPolicy row(const ipc::HistoryCall::Clear&) { return kReading; }

// ---- security ------------------------------------------------------------------

using S = ipc::SecurityCall;
constexpr std::string_view kSecurity = "security";

CallPolicy row(const S::Status&) { return kReading; }
CallPolicy row(const S::CheckPath&) { return kReading; }
CallPolicy row(const S::ScanStart& s) {
    switch (s.kind) {
        case ipc::ScanKind::quick: return recorded("Análisis rápido", kSecurity, std::nullopt, kSecurityScanKey);
        case ipc::ScanKind::full: return recorded("Análisis completo", kSecurity, std::nullopt, kSecurityScanKey);
        case ipc::ScanKind::custom: break;
    }
    std::optional<std::string> target;
    if (s.path) target = last_path_component(*s.path);
    return recorded("Análisis de una ruta", kSecurity, std::move(target), kSecurityScanKey);
}
CallPolicy row(const S::ScanCancel&) { return kReading; }
CallPolicy row(const S::Quarantine& q) {
    return recorded(fmt::format("Cuarentena de {} elemento(s)", q.ids.size()), kSecurity);
}
CallPolicy row(const S::QuarantineList&) { return kReading; }
CallPolicy row(const S::Restore&) { return recorded("Restauración desde la cuarentena", kSecurity); }
CallPolicy row(const S::DeleteQuarantined&) { return recorded("Eliminación definitiva de la cuarentena", kSecurity); }
CallPolicy row(const S::ExclusionList&) { return kReading; }
CallPolicy row(const S::ExclusionAdd&) { return kReading; }
CallPolicy row(const S::ExclusionRemove&) { return kReading; }
CallPolicy row(const S::History&) { return kReading; }
CallPolicy row(const S::RealtimeSet& r) {
    return recorded(r.enabled ? "Protección en tiempo real activada" : "Protección en tiempo real desactivada",
                    kSecurity);
}
CallPolicy row(const S::Update&) { return recorded("Actualización de firmas de seguridad", kSecurity); }

// ---- recovery ------------------------------------------------------------------

using R = ipc::RecoverCall;
constexpr std::string_view kRecovery = "recovery";

// Every recovery operation reads disks: the client and the service must both be elevated.
const CallPolicy kAdminReading{.elevation = Elevation::admin};
CallPolicy admin(CallPolicy policy) {
    policy.elevation = Elevation::admin;
    return policy;
}

CallPolicy row(const R::Volumes&) { return kAdminReading; }
CallPolicy row(const R::Disks&) { return kAdminReading; }
CallPolicy row(const R::BinList&) { return kAdminReading; }
CallPolicy row(const R::BinRestore& b) {
    return admin(recorded(fmt::format("Restauración de {} elemento(s) de la papelera", b.ids.size()), kRecovery,
                          fmt::format("Unidad {}:", ascii_upper(b.volume))));
}
CallPolicy row(const R::ScanStart& s) {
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
CallPolicy row(const U::Remove& r) {
    return admin(recorded(fmt::format("Eliminación de {} resto(s) de programas", r.ids.size()), "uninstall"));
}

// ---- support -------------------------------------------------------------------

using Sup = ipc::SupportCall;
constexpr std::string_view kSupport = "support";

CallPolicy row(const Sup::List&) { return kReading; }
CallPolicy row(const Sup::Get&) { return kReading; }
CallPolicy row(const Sup::Create&) { return recorded("Ticket de soporte creado", kSupport); }
CallPolicy row(const Sup::Reply&) { return recorded("Respuesta enviada al soporte", kSupport); }
CallPolicy row(const Sup::Remote& r) {
    return recorded(r.allow ? "Acceso remoto aceptado" : "Acceso remoto rechazado", kSupport);
}

// ---- management and server -----------------------------------------------------

CallPolicy row(const ipc::ManageCall::Get&) { return kReading; }
CallPolicy row(const ipc::ManageCall::Set&) { return recorded("Ajustes de gestión remota cambiados", "management"); }
CallPolicy row(const ipc::ManageCall::RunNow&) { return recorded("Mantenimiento automático", "management"); }

CallPolicy row(const ipc::ServerCall::Check&) { return kReading; }
CallPolicy row(const ipc::ServerCall::Set&) { return recorded("Dirección del servidor cambiada", "settings"); }

// A sub-call's row is its alternative's.
template <class Sub>
    requires requires(const Sub& s) { s.value.index(); }
CallPolicy row(const Sub& sub) {
    return std::visit([](const auto& alternative) { return row(alternative); }, sub.value);
}

}  // namespace

CallPolicy call_policy(const ipc::Call& call) {
    return std::visit([](const auto& c) { return row(c); }, call.value);
}

}  // namespace vd::service
