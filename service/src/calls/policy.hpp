#pragma once
// One row per call: who may make it, what the dispatcher does around its
// handler (the maintenance lock, elevation) and how the call recording files it in the
// history (section, action, target, running key). The rows are overloads of
// `call_policy` in policy.cpp, one per call and per sub-call alternative,
// with no catch-all: a call without a row does not compile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vd/ipc/calls.hpp"

namespace vd::service {

inline constexpr std::string_view kSecurityScanKey = "security_scan";
inline constexpr std::string_view kRecoverScanKey = "recover_scan";
inline constexpr std::string_view kRecoverRestoreKey = "recover_restore";

// How a call meets the maintenance lock, held by every run that deletes files.
enum class Maintenance : std::uint8_t {
    free,   // never touches it
    held,   // the dispatcher holds it across the handler, after the call is checked
    own,    // the handler takes it where it needs it, or only probes it
};

enum class Elevation : std::uint8_t {
    none,
    admin,  // both the client and the service must be elevated ("needs_admin", "service_not_elevated")
};

// Who may make a call. Root always may; the authority (polkit) decides for
// every other peer, per call and per connection, nothing remembered.
enum class Access : std::uint8_t {
    look,     // reveals nothing of other users' files: any peer
    act,      // changes the installation, the protection or the history, or reads files as root
    act_own,  // as act; a peer the authority refuses still acts on what is its own, as the handler judges
    admin,    // an administrator's password even at the active session
};

// The authority's actions, one per feature, plus the administrator's.
enum class Feature : std::uint8_t { none, cleaning, optimisation, security, history, management, support, admin };

struct FeatureAction {
    Feature feature;
    std::string_view id;       // the polkit action id
    std::string_view message;  // what the authentication dialog says
    bool admin_only;           // auth_admin even for the active session
};

// Every action, in the order of the enum (Feature::none has none); the
// installed policy file and the checks both come from this table.
inline constexpr FeatureAction kFeatureActions[] = {
    {Feature::cleaning, "org.veldrin.service.cleaning", "Limpiar archivos del equipo requiere autenticación", false},
    {Feature::optimisation, "org.veldrin.service.optimisation",
     "Cambiar la configuración del equipo requiere autenticación", false},
    {Feature::security, "org.veldrin.service.security",
     "Cambiar la protección del equipo o analizar sus archivos requiere autenticación", false},
    {Feature::history, "org.veldrin.service.history", "Borrar el historial de operaciones requiere autenticación",
     false},
    {Feature::management, "org.veldrin.service.management",
     "Cambiar la gestión remota del equipo requiere autenticación", false},
    {Feature::support, "org.veldrin.service.support",
     "Hablar con el soporte en nombre de este equipo requiere autenticación", false},
    {Feature::admin, "org.veldrin.service.admin",
     "Recuperar archivos, desinstalar programas o cambiar el servidor requiere permisos de administrador", true},
};

// The row of a feature; Feature::none has none.
const FeatureAction* feature_action(Feature feature);

// The actions as a polkit policy file.
std::string render_policy_file();

// How a recorded call opens its history record.
struct RecordingPlan {
    std::string action;
    std::optional<std::string> target;
    std::string_view section;
    // Set for calls whose record a background job closes when it ends.
    std::optional<std::string_view> running_key;
};

struct CallPolicy {
    Maintenance maintenance = Maintenance::free;
    Elevation elevation = Elevation::none;
    Access access = Access::look;
    Feature feature = Feature::none;  // the action an act or admin call asks the authority for
    std::optional<RecordingPlan> recording;  // none: the call is not recorded
};

CallPolicy call_policy(const ipc::Call& call);

}  // namespace vd::service
