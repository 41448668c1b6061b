/*
 * Gives each kind of security fault its error code and Spanish message, and builds the vd::Error
 * that callers return. security_error finds the row through fault_row and puts the detail in place
 * of the "{}" in its message. The row's position is the numeric value of its kind, which a
 * compile-time check enforces, so a lookup is a plain index.
 */
#include "vd/security/errors.hpp"

#include <array>
#include <cstdlib>
#include <string>

namespace vd::security {

namespace {

// A new kind needs its row at the same position as in Fault, and the array size raised with it. If
// the size grows to 29 without a row, the last element is zero-filled, its kind 0 differs from
// index 28, and the build stops at the assertion below.
constexpr std::array<FaultRow, 28> fault_table{{
    {Fault::token_format, vd::ErrorCode::invalid_token, "formato incorrecto"},
    {Fault::token_payload_encoding, vd::ErrorCode::invalid_token, "contenido mal codificado"},
    {Fault::token_signature_encoding, vd::ErrorCode::invalid_token, "firma mal codificada"},
    {Fault::token_signature_size, vd::ErrorCode::invalid_token, "firma con tamaño incorrecto"},
    {Fault::token_payload_unreadable, vd::ErrorCode::invalid_token, "contenido ilegible"},
    {Fault::token_unknown_key, vd::ErrorCode::invalid_token, "firmado con una clave no reconocida"},
    {Fault::token_bad_signature, vd::ErrorCode::invalid_token, "la firma no es válida"},
    {Fault::exclusion_not_specific, vd::ErrorCode::bad_request,
     "indica una carpeta o archivo concreto con su ruta completa (no una unidad entera)"},
    {Fault::exclusion_whole_drive, vd::ErrorCode::bad_request, "no se puede excluir una unidad entera"},
    {Fault::settings_not_saved, vd::ErrorCode::bad_request, "{}"},
    {Fault::pack_unreadable, vd::ErrorCode::pack_invalid, "paquete ilegible: {}"},
    {Fault::pack_not_a_pack, vd::ErrorCode::pack_invalid, "no es un paquete de firmas"},
    {Fault::pack_bad_hash, vd::ErrorCode::pack_invalid, "huella no válida en el paquete: {}"},
    {Fault::pack_rules_invalid, vd::ErrorCode::pack_invalid, "reglas no válidas: {}"},
    {Fault::pack_not_stored, vd::ErrorCode::pack_invalid, "{}"},
    {Fault::pack_not_installed, vd::ErrorCode::pack_invalid,
     "el paquete de firmas no se pudo instalar y se conserva el anterior: {}"},
    {Fault::folder_unavailable, vd::ErrorCode::security_unavailable,
     "no se pudo preparar la carpeta de seguridad: {}. Veldrin Seguridad no estará disponible."},
    {Fault::file_io, vd::ErrorCode::io_error, "{}"},
    {Fault::scan_failed, vd::ErrorCode::scan_failed, "{}"},
    {Fault::scan_nothing_to_scan, vd::ErrorCode::nothing_to_scan, "no hay carpetas que analizar en este equipo"},
    {Fault::scan_busy, vd::ErrorCode::busy, "ya hay un análisis en marcha"},
    {Fault::scan_path_not_absolute, vd::ErrorCode::not_absolute, "{}"},
    {Fault::scan_path_not_found, vd::ErrorCode::not_found, "{}"},
    {Fault::scan_path_access_denied, vd::ErrorCode::access_denied, "{}"},
    {Fault::scan_path_other, vd::ErrorCode::path_other, "{}"},
    {Fault::scan_thread_failed, vd::ErrorCode::internal, "{}"},
    // "{}" takes the exit code and, for ClamAV, ": " and its last output line.
    {Fault::clamav_exit, vd::ErrorCode::engine_failed, "ClamAV terminó con error {}"},
    {Fault::defender_exit, vd::ErrorCode::engine_failed, "Microsoft Defender terminó con error {}"},
}};

// The table is indexed by kind: a row out of place is a defect caught here.
constexpr bool table_in_order() {
    for (std::size_t i = 0; i < fault_table.size(); ++i)
        if (static_cast<std::size_t>(fault_table[i].kind) != i) return false;
    return true;
}
static_assert(table_in_order(), "fault_table rows follow the order of Fault");

}  // namespace

const FaultRow& fault_row(Fault kind) noexcept {
    // A value beyond the table has no message to fall back on, so the process ends instead of
    // reading past the array. The reference returned otherwise points to static data and stays
    // valid.
    const auto i = static_cast<std::size_t>(kind);
    if (i >= fault_table.size()) std::abort();
    return fault_table[i];
}

// The detail is pasted in as it stands, so braces inside a path or an engine's message are not
// taken for format fields. With pack_bad_hash and the detail "xyz" the message ends in "en el
// paquete: xyz".
vd::Error security_error(Fault kind, std::string_view detail) {
    const FaultRow& row = fault_row(kind);
    std::string message;
    const auto hole = row.message.find("{}");
    // Rows without a hole have a fixed message, and a detail passed for them is dropped.
    if (hole == std::string_view::npos) {
        message.assign(row.message);
    } else {
        message.reserve(row.message.size() + detail.size());
        // For a row that is just "{}" the hole is at 0, so both pieces of the row are empty and
        // the message is the detail itself. The + 2 below steps over the two braces.
        message.append(row.message.substr(0, hole));
        message.append(detail);
        message.append(row.message.substr(hole + 2));
    }
    return vd::make_error(row.code, std::move(message));
}

}  // namespace vd::security
