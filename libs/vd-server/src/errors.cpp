/*
 * Holds the one table that ties each Fault to its public error code and its Spanish text.
 * fault_code and fault_text index the table directly by the enumeration value, without a search or
 * a bounds check, so the order of the rows is part of the contract and is checked while compiling.
 * Errors that the server words itself bypass the table through server_sent_error, which keeps the
 * server's own code beside the general one. kind_name gives the short names for the kinds of
 * connection failure.
 */
#include "vd/server/errors.hpp"

#include <array>

namespace vd::server {

namespace {

// One table entry. The text is a view of a string literal, so it stays valid for the whole run.
// Several faults may share a code, as the offline ones do, and then differ only in their text.
struct Row {
    Fault fault;
    vd::ErrorCode code;
    std::string_view text;
};

// Placeholders: the address is always the first; see the comments in errors.hpp.
constexpr std::array kRows{
    Row{Fault::url_scheme, vd::ErrorCode::bad_server_url, "la dirección del servidor debe empezar por https://"},
    Row{Fault::url_no_host, vd::ErrorCode::bad_server_url, "falta el nombre del servidor"},
    Row{Fault::url_insecure, vd::ErrorCode::insecure_server_url,
        "por seguridad solo se admite HTTP en localhost; usa https:// para un servidor remoto"},
    Row{Fault::url_bad_text, vd::ErrorCode::bad_server_url,
        "la dirección del servidor no puede contener espacios ni caracteres de control"},
    Row{Fault::not_configured, vd::ErrorCode::server_not_configured,
        "No hay ningún servidor configurado en este equipo. Indica la dirección (https://…) en Configuración → "
        "Servidor."},
    Row{Fault::offline_other, vd::ErrorCode::offline, "No se pudo conectar con {}. Detalle técnico: {}"},
    Row{Fault::refused_local, vd::ErrorCode::offline,
        "No hay ningún servidor de Veldrin escuchando en {}. La dirección 127.0.0.1 es este mismo equipo: si el "
        "servidor está en otro equipo o en un VPS, configura su dirección https:// en Configuración → Servidor; si "
        "debe estar aquí, arráncalo."},
    Row{Fault::refused_remote, vd::ErrorCode::offline,
        "El servidor {} rechazó la conexión. Comprueba que el servicio está en marcha y que el puerto está abierto en "
        "el cortafuegos."},
    Row{Fault::timed_out, vd::ErrorCode::offline,
        "El servidor {} no respondió a tiempo. Puede estar caído, con la red sin conexión o bloqueado por un "
        "cortafuegos."},
    Row{Fault::dns, vd::ErrorCode::offline,
        "No se encontró el servidor {}. Revisa que el nombre está bien escrito y que este equipo tiene conexión a "
        "internet."},
    Row{Fault::tls, vd::ErrorCode::offline,
        "No se pudo establecer una conexión segura con {} (certificado o cifrado no válido). Revisa el certificado "
        "del servidor y la fecha del equipo."},
    Row{Fault::trust_file, vd::ErrorCode::offline,
        "No se pudo conectar con {}. Detalle técnico: no se pudo leer el archivo de autoridades de VELDRIN_CA_FILE "
        "({})"},
    Row{Fault::http_status, vd::ErrorCode::server_error, "el servidor respondió {}"},
    Row{Fault::body_unreadable, vd::ErrorCode::server_error, "{}"},
    Row{Fault::io, vd::ErrorCode::io, "{}"},
    Row{Fault::save_address, vd::ErrorCode::io, "No se pudo guardar la dirección del servidor: {}"},
    Row{Fault::key_no_random, vd::ErrorCode::device_key, "sin aleatoriedad del sistema: {}"},
    Row{Fault::key_damaged, vd::ErrorCode::device_key, "la clave del dispositivo está dañada"},
    Row{Fault::key_unreadable, vd::ErrorCode::device_key, "no se pudo leer la clave del dispositivo: {}"},
    Row{Fault::key_not_private, vd::ErrorCode::device_key,
        "la clave del dispositivo no es un archivo propio del servicio con permisos 0600"},
    Row{Fault::key_sign_failed, vd::ErrorCode::device_key, "no se pudo firmar la petición con la clave del dispositivo"},
    Row{Fault::bad_ticket_id, vd::ErrorCode::bad_request, "Identificador de ticket no válido."},
    Row{Fault::bad_support_path, vd::ErrorCode::bad_request, "ruta de soporte no válida"},
    Row{Fault::needs_admin, vd::ErrorCode::needs_admin, "Cambiar la dirección del servidor necesita permisos de administrador."},
    Row{Fault::env_override, vd::ErrorCode::env_override,
        "La dirección la fija la variable de entorno VELDRIN_SERVER y tiene prioridad: quítala para poder cambiarla "
        "desde aquí."},
};

// Compares the numeric value of each row's fault with its position. Swapping the first two rows,
// for instance, would put url_no_host (1) at index 0 and return false. The loop runs over the rows
// present, so a new Fault needs its row here at the matching position.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (static_cast<std::size_t>(kRows[i].fault) != i) return false;
    return true;
}
// Without this check a misplaced row would still compile, and the lookups below would quietly
// return another fault's code and text.
static_assert(rows_in_order(), "one row per fault, in the order of the enumeration");

}  // namespace

// Callers compare or pass on these names as plain text, so they are values to keep stable rather
// than messages to translate.
std::string_view kind_name(ConnectionKind kind) noexcept {
    switch (kind) {
        case ConnectionKind::refused: return "refused";
        case ConnectionKind::timeout: return "timeout";
        case ConnectionKind::dns: return "dns";
        case ConnectionKind::tls: return "tls";
        case ConnectionKind::other: return "other";
    }
    // Reached only by a value outside the enumeration. The switch has no default, which lets the
    // compiler warn when a new kind has no case.
    return "other";
}

// The cast value is used as the index as it is, so the argument must be a declared Fault that has
// a row.
vd::ErrorCode fault_code(Fault fault) noexcept { return kRows[static_cast<std::size_t>(fault)].code; }
// Returns the template with its {} still in place. Only a text without placeholders, such as that
// of not_configured, can be shown directly; the others need their arguments formatted in first.
std::string_view fault_text(Fault fault) noexcept { return kRows[static_cast<std::size_t>(fault)].text; }

// The message is the server's own wording and the code is always server_error; what the server
// called the error survives only in sent_code. That field also lets a reader tell such an error
// from one raised locally.
ServerError server_sent_error(std::string code, std::string message) {
    ServerError error(vd::make_error(vd::ErrorCode::server_error, std::move(message)));
    error.sent_code = std::move(code);
    return error;
}

}  // namespace vd::server
