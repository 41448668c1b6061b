/*
 * Picks characters to escape by Unicode general category: the "other" group, marks, and separators
 * except plain space.
 */
#include <unicode/uchar.h>

#include "vd/base/utf8.hpp"

namespace vd {

bool needs_visible_escape(char32_t c) noexcept {
    if (c == U' ') return false;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_C_MASK | U_GC_Z_MASK | U_GC_M_MASK)) != 0;
}

}  // namespace vd
