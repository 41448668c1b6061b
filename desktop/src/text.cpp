/*
 * Trims and tests text by Unicode white space, repairs invalid UTF-8 and writes JSON strings. The
 * functions work on decoded characters, not bytes, and keep no state. trim_unicode_space returns a
 * view into its argument, so the original text must outlive the result.
 */
#include "text.hpp"

#include "vd/base/utf8.hpp"
#include "vd/json/writer.hpp"

namespace vd::desktop {

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char c = decode_utf8(text, begin);
        // An invalid sequence counts as content and stops the trimming.
        if (!c.valid || !is_unicode_space(c.code_point)) break;
        begin += c.length;
    }
    // The end of the last character that is not white space.
    std::size_t end = begin;
    // The scan runs forward because characters vary in length. For "a b " `end` moves to 1, then
    // to 3, and the last blank leaves it there; all-blank text never moves it and gives an empty
    // view.
    for (std::size_t i = begin; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        i += c.length;
        if (!c.valid || !is_unicode_space(c.code_point)) end = i;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return trim_unicode_space(text).empty(); }

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

}  // namespace vd::desktop
