#pragma once
// Small text rules of the command layer.

#include <string>
#include <string_view>

namespace vd::desktop {

// The Unicode White_Space class.
bool is_unicode_space(char32_t c) noexcept;
// `text` without White_Space at either end (invalid bytes are kept).
std::string_view trim_unicode_space(std::string_view text) noexcept;
// True when `text` holds no character outside White_Space.
bool is_blank(std::string_view text) noexcept;
// Invalid UTF-8 sequences read as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// One JSON string with the standard escapes.
std::string json_string(std::string_view text);

}  // namespace vd::desktop
