/*
 * Pins the exact Spanish wording with the errno number appended, and the caller's description
 * placed in front, using Linux's error numbers.
 */
#include "vd/base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsError, SpanishTextWithTheNumber) {
    EXPECT_EQ(vd::os_error_text(ENOENT), "No existe el archivo o el directorio (os error 2)");
    EXPECT_EQ(vd::os_error_text(EACCES), "Permiso denegado (os error 13)");
    EXPECT_EQ(vd::os_error(ENOTDIR, "no se pudo abrir C:\\x"), "no se pudo abrir C:\\x: No es un directorio (os error 20)");
}

}  // namespace
