#pragma once
// Letter case over UTF-8 text: full Unicode lower-casing for search and
// display, and the one comparison of Windows names.

#include <string>
#include <string_view>

namespace vd {

// Full Unicode lower-casing (U+0130 becomes two characters, a capital sigma
// that ends a word the final small sigma); invalid UTF-8 becomes U+FFFD.
std::string lower_text(std::string_view text);

// The upper case Windows compares a character by: the simple (one-to-one)
// Unicode upper-case mapping of a UTF-16 unit. Characters beyond U+FFFF are
// stored as two surrogate units, which have no case, so they map to
// themselves; so does "ß", whose upper case is two letters.
char32_t windows_upper(char32_t c) noexcept;

// Whether two names are the same name to Windows (files, folders, registry
// keys and values, environment variables): equal character by character
// after windows_upper. So "É" is "é", "ı" and "i" are "I", "ς" and "σ" are
// "Σ", but "İ" is only itself and "ß" is not "SS". An invalid byte reads as
// U+FFFD, as it would arrive from a file system that replaced it.
bool same_windows_name(std::string_view a, std::string_view b) noexcept;

// The order of names under the same comparison: <0, 0 or >0.
int compare_windows_names(std::string_view a, std::string_view b) noexcept;

}  // namespace vd
