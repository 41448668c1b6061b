/*
 * Turns recovery errors into the Spanish text and the general error code that callers reply with.
 * One table maps each kind to its code and text prefix, and both the formatter and the reply look
 * it up. Access denial is recognised from the saved OS code and replaces the kind's usual code and
 * text with longer advice.
 */
#include "vd/recover/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "vd/base/os_error.hpp"

namespace vd::recover {
namespace {

struct KindRow {
    RecoverErrorKind kind;
    vd::ErrorCode code;
    std::string_view prefix;  // empty: the kind has no payload
};

constexpr KindRow kind_rows[] = {
    {RecoverErrorKind::io, vd::ErrorCode::io_error, "error de lectura/escritura: "},
    {RecoverErrorKind::bad_format, vd::ErrorCode::bad_format, "formato no válido: "},
    {RecoverErrorKind::unsupported, vd::ErrorCode::unsupported, "no soportado: "},
    {RecoverErrorKind::bad_destination, vd::ErrorCode::bad_destination, "destino no válido: "},
    {RecoverErrorKind::not_found, vd::ErrorCode::not_found, "no encontrado: "},
    {RecoverErrorKind::cancelled, vd::ErrorCode::cancelled, ""},
};

// A kind without a row falls back to the first one, so the io row has to stay at the front.
const KindRow& row_of(RecoverErrorKind kind) {
    for (const KindRow& row : kind_rows)
        if (row.kind == kind) return row;
    return kind_rows[0];
}

constexpr std::string_view access_denied_text =
    "Windows denegó el acceso (error 5). Si estás leyendo un disco: Veldrin debe ejecutarse como administrador y "
    "el disco no puede estar bloqueado por BitLocker ni protegido por otro programa; si es la carpeta de destino: "
    "elige otra con permiso de escritura. Detalle técnico: {}";

}  // namespace

RecoverError RecoverError::io(int os_code) {
    // os_code is kept next to the text because access_denied tests the number, not the wording.
    return {RecoverErrorKind::io, vd::os_error_text(os_code), os_code};
}

bool RecoverError::access_denied() const noexcept {
    return kind == RecoverErrorKind::io && (os_code == EACCES || os_code == EPERM);
}

std::string fmt_recover_error(const RecoverError& error) {
    // Cancellation carries no payload, so its fixed text bypasses the prefix table.
    if (error.kind == RecoverErrorKind::cancelled) return "cancelado";
    const KindRow& row = row_of(error.kind);
    return fmt::format("{}{}", row.prefix, error.text);
}

vd::Error recover_error_reply(RecoverError error) {
    std::string shown = fmt_recover_error(error);
    // This test comes before the table lookup, which would report the same error as plain
    // io_error. fmt::runtime skips the compile-time check, so a bad placeholder in the text would
    // only show up as an exception here.
    if (error.access_denied())
        return vd::make_error(vd::ErrorCode::access_denied, fmt::format(fmt::runtime(access_denied_text), shown));
    return vd::make_error(row_of(error.kind).code, std::move(shown));
}

}  // namespace vd::recover
