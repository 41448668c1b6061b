#pragma once
// Windows text at the edge: UTF-16LE as the registry stores it, and Unicode
// white space. Names compare with vd::same_windows_name (vd/base/text_case.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/text_case.hpp"
#include "vd/base/utf8.hpp"

namespace vd::platform {

// UTF-8 and letter case have their home in vd-base.
using vd::append_utf8;
using vd::is_valid_utf8;
using vd::lower_text;

// UTF-16LE bytes to UTF-8; unpaired surrogates become U+FFFD, an odd last
// byte is dropped. Nothing is trimmed.
std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes);

// UTF-8 to UTF-16LE bytes; invalid UTF-8 sequences become U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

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
