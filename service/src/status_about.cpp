/*
 * Turns facts the caller has already gathered into the status and about replies; nothing here
 * reads the host or keeps state between calls. build_about_info() fills the larger record and
 * hands two parts of it to its neighbours: the version text to os_version_text() and the list of
 * parts to build_service_items(). Text that goes through cleaned() becomes absent when only white
 * space is left, and zero processor or memory totals leave their fields unset.
 */
#include "status_about.hpp"

#include <fmt/format.h>

#include "record_text.hpp"

namespace vd::service {

namespace {

std::optional<std::string> cleaned(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The trimmed view points into the caller's string, so the result is copied out before it is
    // returned.
    std::string_view t = platform::trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

ipc::ServiceStatus build_service_status(std::chrono::steady_clock::time_point started,
                                        std::chrono::steady_clock::time_point now, bool elevated) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    // The clamp comes before the cast: a count of -1 would otherwise wrap to a huge unsigned
    // uptime. Part seconds are dropped, so 1.9 s gives 1.
    return ipc::ServiceStatus{std::string(kServiceVersion), secs < 0 ? 0 : static_cast<uint64_t>(secs), elevated};
}

// Adds five items in a fixed order, one per part, whatever the facts say. "warn" marks a part that
// failed or lacks something, "off" one that is disabled, not configured or not yet checked.
std::vector<ipc::ServiceItem> build_service_items(const ServiceFacts& f) {
    std::vector<ipc::ServiceItem> items;
    if (f.elevated) {
        items.push_back({"Servicio de Veldrin", "ok", "En marcha con permisos de administrador"});
    } else {
        items.push_back({"Servicio de Veldrin", "warn",
                         "En marcha sin permisos de administrador (Recuperación y Desinstalar los necesitan)"});
    }
    // The contact state counts only once an address is set; the branches below dereference it.
    if (!f.server_url) {
        items.push_back({"Servidor", "off", "No configurado"});
    } else {
        switch (f.server_contact) {
            case ServerContact::not_contacted:
                items.push_back({"Servidor", "off", fmt::format("Sin comprobar todavía ({})", *f.server_url)});
                break;
            case ServerContact::failed:
                items.push_back({"Servidor", "warn", fmt::format("Sin conexión con {}", *f.server_url)});
                break;
            case ServerContact::answered:
                items.push_back({"Servidor", "ok", fmt::format("Responde ({})", *f.server_url)});
                break;
        }
    }
    items.push_back(f.security_available ? ipc::ServiceItem{"Seguridad", "ok", "Disponible"}
                                         : ipc::ServiceItem{"Seguridad", "warn", "No se pudo iniciar"});
    items.push_back(f.history_available ? ipc::ServiceItem{"Historial", "ok", "Registrando operaciones"}
                                        : ipc::ServiceItem{"Historial", "warn", "No disponible"});
    items.push_back(f.remote_enabled ? ipc::ServiceItem{"Gestión remota", "ok", "Activada"}
                                     : ipc::ServiceItem{"Gestión remota", "off", "Desactivada"});
    return items;
}

std::optional<std::string> os_version_text(const platform::WindowsVersion& v) {
    if (auto name = platform::product_name(v)) return name;
    // Used when there is no product name. If is_windows_11() holds, major 10 with build "22631"
    // gives "11 (22631)".
    uint32_t major = platform::is_windows_11(v) ? 11 : v.major.value_or(0);
    return cleaned(fmt::format("{} ({})", major, v.build.value_or("")));
}

// Takes its inputs by value so that the user and the drives can be moved out; neither may be read
// from `in` after that.
ipc::AboutInfo build_about_info(AboutInputs in) {
    ipc::AboutInfo about;
    about.device_name = cleaned(in.device_name);
    about.os_name = "Windows";
    about.os_version = os_version_text(in.windows);
    about.os_build = cleaned(in.windows.build);
    about.arch = cleaned(in.arch);
    about.user = std::move(in.user);
    about.cpu = cleaned(in.system.cpu.brand);
    if (in.system.cpu.count != 0) about.cpu_cores = in.system.cpu.count;
    // Both memory figures are set together or not at all, so an available value of 0 beside a
    // total is a real reading.
    if (in.system.memory.total != 0) {
        about.mem_total = in.system.memory.total;
        about.mem_available = in.system.memory.available;
    }
    about.drives = std::move(in.system.drives);
    about.app_version = std::string(kServiceVersion);
    about.service_version = std::string(kServiceVersion);
    about.service_started = in.service_started;
    about.elevated = in.facts.elevated;
    about.portable = in.portable;
    about.services = build_service_items(in.facts);
    about.system_uptime_secs = in.system.system_uptime_secs;
    about.boot_time = in.system.boot_time;
    return about;
}

}  // namespace vd::service
