#pragma once
// UTF-8, decoded in one place. Well-formed means: no overlong forms, no
// surrogates, nothing past U+10FFFF, no truncated sequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace vd {

inline constexpr char32_t replacement_character = 0xFFFD;

// One character at text[i] (i < text.size()). An invalid or truncated
// sequence is one byte long and not valid, so a caller can keep that byte as
// it is or read it as U+FFFD, and never skips a following character.
struct Utf8Char {
    char32_t code_point;  // U+FFFD when not valid
    std::size_t length;
    bool valid;
};
Utf8Char decode_utf8(std::string_view text, std::size_t i) noexcept;

// The character at text[i], advancing i past it; invalid bytes read as U+FFFD.
inline char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
    const Utf8Char c = decode_utf8(text, i);
    i += c.length;
    return c.code_point;
}

// One code point (at most U+10FFFF) appended as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text) noexcept;

// Whether a character shown in a quoted text must be written as its code
// point so that a reader sees it: every control, format, private-use,
// surrogate and unassigned character, every separator but the plain space,
// and every combining mark (it would join the character before it). ICU's
// general categories, so the answer follows the Unicode version ICU holds.
bool needs_visible_escape(char32_t c) noexcept;

// The text with each invalid sequence read as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vd
