#include "call_recording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "text.hpp"

namespace vd::service {

namespace {

constexpr std::string_view kRoot = "(raíz)";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string join(const std::vector<std::string>& items) {
    return fmt::format("{}", fmt::join(items, ", "));
}

RecordingPlan plan(std::string action, std::string_view section,
                   std::optional<std::string> target = std::nullopt,
                   std::optional<std::string_view> key = std::nullopt) {
    return RecordingPlan{std::move(action), std::move(target), section, key};
}

std::optional<RecordingPlan> security_plan(const ipc::SecurityCall& call) {
    using S = ipc::SecurityCall;
    constexpr std::string_view section = "security";
    return std::visit(
        Overloaded{
            [&](const S::ScanStart& s) -> std::optional<RecordingPlan> {
                switch (s.kind) {
                    case ipc::ScanKind::quick:
                        return plan("Análisis rápido", section, std::nullopt, kSecurityScanKey);
                    case ipc::ScanKind::full:
                        return plan("Análisis completo", section, std::nullopt, kSecurityScanKey);
                    case ipc::ScanKind::custom:
                        break;
                }
                std::optional<std::string> target;
                if (s.path) target = last_path_component(*s.path);
                return plan("Análisis de una ruta", section, std::move(target), kSecurityScanKey);
            },
            [&](const S::Quarantine& q) -> std::optional<RecordingPlan> {
                return plan(fmt::format("Cuarentena de {} elemento(s)", q.ids.size()), section);
            },
            [&](const S::Restore&) -> std::optional<RecordingPlan> {
                return plan("Restauración desde la cuarentena", section);
            },
            [&](const S::DeleteQuarantined&) -> std::optional<RecordingPlan> {
                return plan("Eliminación definitiva de la cuarentena", section);
            },
            [&](const S::RealtimeSet& r) -> std::optional<RecordingPlan> {
                return plan(r.enabled ? "Protección en tiempo real activada"
                                      : "Protección en tiempo real desactivada",
                            section);
            },
            [&](const S::Update&) -> std::optional<RecordingPlan> {
                return plan("Actualización de firmas de seguridad", section);
            },
            [](const auto&) -> std::optional<RecordingPlan> { return std::nullopt; },
        },
        call.value);
}

std::string source_target(const ipc::Source& source) {
    switch (source.kind) {
        case ipc::SourceKind::volume: return fmt::format("Unidad {}:", ascii_upper(source.target));
        case ipc::SourceKind::image: return fmt::format("Imagen {}", last_path_component(source.target));
        case ipc::SourceKind::disk: return fmt::format("Disco {}", source.target);
    }
    return source.target;
}

std::optional<RecordingPlan> recover_plan(const ipc::RecoverCall& call) {
    using R = ipc::RecoverCall;
    constexpr std::string_view section = "recovery";
    return std::visit(
        Overloaded{
            [&](const R::ScanStart& s) -> std::optional<RecordingPlan> {
                std::string action;
                switch (s.mode) {
                    case ipc::RecoverMode::deleted: action = "Búsqueda de archivos eliminados"; break;
                    case ipc::RecoverMode::deep: action = "Análisis profundo"; break;
                    case ipc::RecoverMode::partitions: action = "Análisis de particiones"; break;
                }
                return plan(std::move(action), section, source_target(s.source), kRecoverScanKey);
            },
            [&](const R::Restore& r) -> std::optional<RecordingPlan> {
                return plan(fmt::format("Recuperación de {} archivo(s)", r.ids.size()), section,
                            std::nullopt, kRecoverRestoreKey);
            },
            [&](const R::BinRestore& b) -> std::optional<RecordingPlan> {
                return plan(fmt::format("Restauración de {} elemento(s) de la papelera", b.ids.size()),
                            section, fmt::format("Unidad {}:", ascii_upper(b.volume)));
            },
            [](const auto&) -> std::optional<RecordingPlan> { return std::nullopt; },
        },
        call.value);
}

std::optional<RecordingPlan> support_plan(const ipc::SupportCall& call) {
    using S = ipc::SupportCall;
    constexpr std::string_view section = "support";
    return std::visit(
        Overloaded{
            [&](const S::Create&) -> std::optional<RecordingPlan> {
                return plan("Ticket de soporte creado", section);
            },
            [&](const S::Reply&) -> std::optional<RecordingPlan> {
                return plan("Respuesta enviada al soporte", section);
            },
            [&](const S::Remote& r) -> std::optional<RecordingPlan> {
                return plan(r.allow ? "Acceso remoto aceptado" : "Acceso remoto rechazado", section);
            },
            [](const auto&) -> std::optional<RecordingPlan> { return std::nullopt; },
        },
        call.value);
}

}  // namespace

namespace {

bool is_drive(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Length of the Windows prefix that starts `path`: a drive ("D:"), a share
// ("\\server\share"), a verbatim ("\\?\C:", "\\?\UNC\server\share") or a
// device ("\\.\PhysicalDrive0") path. A prefix names a root, never a file.
std::size_t windows_prefix_len(std::string_view path) {
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    // The end of the component that starts at `from` (verbatim paths split on "\" only).
    auto component_end = [&](std::size_t from, bool verbatim) {
        std::size_t i = from;
        while (i < path.size() && !(path[i] == '\\' || (!verbatim && path[i] == '/'))) ++i;
        return i;
    };
    if (path.size() < 2 || !is_sep(path[0]) || !is_sep(path[1])) return is_drive(path) ? 2 : 0;
    auto starts = [&](std::size_t at, std::string_view word) {
        if (path.size() < at + word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = path[at + i];
            if (word[i] == '\\' ? !is_sep(c) : c != word[i]) return false;
        }
        return true;
    };
    if (starts(2, "?\\")) {
        if (starts(4, "UNC\\")) {
            std::size_t server = component_end(8, true);
            return server < path.size() ? component_end(server + 1, true) : server;
        }
        return component_end(4, true);
    }
    if (starts(2, ".\\")) return component_end(4, false);
    std::size_t server = component_end(2, false);
    if (server == 2 || server >= path.size()) return 0;
    std::size_t share = component_end(server + 1, false);
    return share == server + 1 ? 0 : share;
}

}  // namespace

std::string last_path_component(std::string_view path) {
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
    // A prefix (a drive, a share, a device) is not a component of its own.
    path.remove_prefix(windows_prefix_len(path));
    // "." components say nothing about the name; skip them from the end.
    for (;;) {
        auto cut = std::find_if(path.rbegin(), path.rend(), is_sep);
        std::string_view last = path.substr(static_cast<std::size_t>(path.rend() - cut));
        if (last == "." && cut != path.rend()) {
            path = path.substr(0, static_cast<std::size_t>(path.rend() - cut) - 1);
            while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
            continue;
        }
        if (last.empty() || last == "." || last == "..") return std::string(kRoot);
        return std::string(last);
    }
}

std::optional<RecordingPlan> recording_plan(const ipc::Call& call) {
    using C = ipc::Call;
    return std::visit(
        Overloaded{
            [](const C::CleanRun& c) -> std::optional<RecordingPlan> {
                return plan("Limpieza de archivos", "clean", join(c.categories));
            },
            [](const C::OptimizeApply& c) -> std::optional<RecordingPlan> {
                return plan("Optimización aplicada", "optimize", join(c.actions));
            },
            [](const C::StartupSet& c) -> std::optional<RecordingPlan> {
                return plan(c.enabled ? "Programa de inicio activado" : "Programa de inicio desactivado",
                            "optimize");
            },
            [](const C::ProcessEnd& c) -> std::optional<RecordingPlan> {
                return plan("Proceso cerrado", "optimize", fmt::format("PID {}", c.pid));
            },
            [](const C::AdvancedApply& c) -> std::optional<RecordingPlan> {
                std::string target = std::visit(
                    Overloaded{
                        [](const ipc::AdvancedAction::SetPowerPlan&) { return std::string("Plan de energía"); },
                        [](const ipc::AdvancedAction::SetHibernation& h) {
                            return fmt::format("Hibernación {}", h.enabled ? "activada" : "desactivada");
                        },
                    },
                    c.action.value);
                return plan("Ajuste avanzado del sistema", "optimize", std::move(target));
            },
            [](const ipc::SecurityCall& c) { return security_plan(c); },
            [](const ipc::RecoverCall& c) { return recover_plan(c); },
            [](const ipc::UninstallCall& c) -> std::optional<RecordingPlan> {
                if (auto* remove = std::get_if<ipc::UninstallCall::Remove>(&c.value)) {
                    return plan(fmt::format("Eliminación de {} resto(s) de programas", remove->ids.size()),
                                "uninstall");
                }
                return std::nullopt;
            },
            [](const ipc::SupportCall& c) { return support_plan(c); },
            [](const ipc::ManageCall& c) -> std::optional<RecordingPlan> {
                if (std::holds_alternative<ipc::ManageCall::Set>(c.value)) {
                    return plan("Ajustes de gestión remota cambiados", "management");
                }
                if (std::holds_alternative<ipc::ManageCall::RunNow>(c.value)) {
                    return plan("Mantenimiento automático", "management");
                }
                return std::nullopt;
            },
            [](const ipc::ServerCall& c) -> std::optional<RecordingPlan> {
                if (std::holds_alternative<ipc::ServerCall::Set>(c.value)) {
                    return plan("Dirección del servidor cambiada", "settings");
                }
                return std::nullopt;
            },
            [](const auto&) -> std::optional<RecordingPlan> { return std::nullopt; },
        },
        call.value);
}

RecordOutcome record_outcome(const ipc::Reply& reply) {
    auto completed = [](std::string summary = {}) {
        return RecordOutcome{"completed", std::move(summary), std::nullopt};
    };
    return std::visit(
        Overloaded{
            [&](const ipc::CleanRunResult& r) {
                return completed(fmt::format("{} archivo(s) eliminados, {} bytes liberados", r.files_deleted,
                                             r.bytes_freed));
            },
            [&](const ipc::OptimizeReport& r) {
                auto failed = static_cast<std::size_t>(
                    std::count_if(r.items.begin(), r.items.end(), [](const auto& i) { return !i.ok; }));
                bool all_failed = !r.items.empty() && failed == r.items.size();
                return RecordOutcome{all_failed ? "failed" : "completed",
                                     fmt::format("{} acción(es), {} con error, {} bytes liberados",
                                                 r.items.size(), failed, r.freed_bytes),
                                     std::nullopt};
            },
            [&](const ipc::SecurityReply& r) {
                if (auto* q = std::get_if<ipc::QuarantineResult>(&r.value)) {
                    bool failed = q->done.empty() && !q->failed.empty();
                    return RecordOutcome{failed ? "failed" : "completed",
                                         fmt::format("{} aislados, {} con error", q->done.size(), q->failed.size()),
                                         std::nullopt};
                }
                if (auto* u = std::get_if<ipc::UpdateResult>(&r.value)) return completed(u->message);
                return completed();
            },
            [&](const ipc::UninstallReply& r) {
                if (auto* s = std::get_if<ipc::RemoveSummary>(&r.value)) {
                    bool failed = s->removed.empty() && !s->failed.empty();
                    return RecordOutcome{failed ? "failed" : "completed",
                                         fmt::format("{} eliminados, {} con error", s->removed.size(),
                                                     s->failed.size()),
                                         std::nullopt};
                }
                return completed();
            },
            [&](const ipc::Reply::Error& e) {
                return RecordOutcome{e.code == wire_name(ErrorCode::cancelled) ? "cancelled" : "failed", std::string(), e.message};
            },
            [&](const auto&) { return completed(); },
        },
        reply.value);
}

}  // namespace vd::service
