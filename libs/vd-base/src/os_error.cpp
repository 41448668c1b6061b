/*
 * Turns errno values into Spanish text for messages. A fixed table answers for the listed codes
 * whatever the process locale, and the C library supplies the wording for the rest. The functions
 * build on one another: the bare message, then the message with its number, then both behind the
 * caller's own description.
 */
#include "vd/base/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace vd {

std::string os_error_message(int err) {
    switch (err) {
        case EPERM: return "Operación no permitida";
        case ENOENT: return "No existe el archivo o el directorio";
        case EIO: return "Error de entrada/salida";
        case EACCES: return "Permiso denegado";
        case EEXIST: return "El archivo ya existe";
        case ENOTDIR: return "No es un directorio";
        case EISDIR: return "Es un directorio";
        case EINVAL: return "Argumento no válido";
        case ENOSPC: return "No queda espacio en el dispositivo";
        case EROFS: return "Sistema de archivos de solo lectura";
        case ENOMEM: return "No hay memoria suficiente";
        case EBUSY: return "Dispositivo o recurso ocupado";
        case ELOOP: return "Demasiados niveles de enlaces simbólicos";
        case ENAMETOOLONG: return "Nombre de archivo demasiado largo";
        case EFBIG: return "Archivo demasiado grande";
        case ETIMEDOUT: return "Se agotó el tiempo de espera";
        case ECANCELED: return "Operación cancelada";
        default: {
            // The result is copied into the returned string before buf goes out of scope, so
            // handing back a pointer into buf is fine here.
            char buf[256];
            // GNU strerror_r: returns the text, which may not be buf.
            return ::strerror_r(err, buf, sizeof buf);
        }
    }
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", os_error_message(err), err); }

std::string os_error(int err, std::string_view what) { return fmt::format("{}: {}", what, os_error_text(err)); }

}  // namespace vd
