// Recovery errors as the reply sees them.

#include <gtest/gtest.h>

#include <cerrno>

#include "vd/recover/error.hpp"

namespace vd::recover {
namespace {

// Pins down the texts and codes that a recovery error turns into. fmt_recover_error builds the
// message, and recover_error_reply pairs it with a wire code. For the kinds in the table both
// messages are identical, while permission errors get advice placed in front of the technical
// text.
TEST(RecoverErrors, CodesAndMessages) {
    struct Case {
        RecoverError error;
        std::string code;
        std::string message;
    };
    // Each kind has its own Spanish prefix before the detail, and cancelled stands alone without
    // one. System errors add their number at the end, 2 for ENOENT and 5 for EIO.
    const Case cases[] = {
        {RecoverError::io(ENOENT), "io_error",
         "error de lectura/escritura: No existe el archivo o el directorio (os error 2)"},
        {RecoverError::io(EIO), "io_error", "error de lectura/escritura: Error de entrada/salida (os error 5)"},
        {RecoverError::bad_format("lectura incompleta en 0"), "bad_format", "formato no válido: lectura incompleta en 0"},
        {RecoverError::unsupported("MFT: cifrado con EFS"), "unsupported", "no soportado: MFT: cifrado con EFS"},
        {RecoverError::bad_destination("x"), "bad_destination", "destino no válido: x"},
        {RecoverError::not_found("registro 7"), "not_found", "no encontrado: registro 7"},
        {RecoverError::cancelled(), "cancelled", "cancelado"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmt_recover_error(c.error), c.message);
        const vd::Error reply = recover_error_reply(c.error);
        EXPECT_EQ(vd::wire_name(reply.code), c.code);
        EXPECT_EQ(reply.message, c.message);
    }
}

// EACCES and EPERM leave the io_error group and become access_denied, with the same advice for
// both.
TEST(RecoverErrors, PermissionDeniedExplainsWhatToDo) {
    for (int code : {EACCES, EPERM}) {
        const vd::Error reply = recover_error_reply(RecoverError::io(code));
        EXPECT_EQ(reply.code, vd::ErrorCode::access_denied);
        EXPECT_TRUE(reply.message.starts_with("Windows denegó el acceso (error 5). Si estás leyendo un disco: Veldrin debe "
                                              "ejecutarse como administrador y el disco no puede estar bloqueado por "
                                              "BitLocker ni protegido por otro programa; si es la carpeta de destino: elige "
                                              "otra con permiso de escritura. Detalle técnico: error de lectura/escritura: "))
            << reply.message;
        // The advice speaks of Windows error 5 in either case, so the real number survives only in
        // this tail, for example 13 for EACCES.
        EXPECT_TRUE(reply.message.ends_with(fmt_recover_error(RecoverError::io(code))));
    }
}

}  // namespace
}  // namespace vd::recover
