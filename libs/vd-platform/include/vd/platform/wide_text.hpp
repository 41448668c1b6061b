#pragma once
// Windows text at the edge: UTF-16LE as the registry stores it, and names
// compared the way Windows compares them (without regard to letter case).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd::platform {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// One code point (at most U+10FFFF) appended as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// UTF-16LE bytes to UTF-8; unpaired surrogates become U+FFFD, an odd last
// byte is dropped. Nothing is trimmed.
std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes);

// UTF-8 to UTF-16LE bytes; invalid UTF-8 sequences become U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

// Full Unicode lower-casing (U+0130 becomes two characters, a capital sigma
// that ends a word the final small sigma); invalid UTF-8 becomes U+FFFD.
std::string lower_text(std::string_view text);

// Whether two names are the same name to Windows.
bool equal_names(std::string_view a, std::string_view b);

// Whether the text starts with the prefix, ignoring ASCII letter case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// Unicode White_Space over UTF-8 text; invalid bytes count as text, so
// nothing but white space is ever lost.
// Length of the white-space character at text[i], 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept;
// White space trimmed at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;
// The words between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace vd::platform
