/*
 * Cleans text for records, stepping by decoded character rather than by byte so that a cut never
 * splits one.
 */
#include "record_text.hpp"

#include "vd/base/utf8.hpp"


namespace vd::service {

namespace {

// Tested on code points because bytes 128 to 159 also occur inside ordinary multi-byte characters.
bool is_control(char32_t cp) { return cp <= 31 || (cp >= 127 && cp <= 159); }

}  // namespace

std::string clip_text(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        const std::size_t len = c.length;
        if (c.valid && is_control(c.code_point)) {
            cleaned.push_back(' ');
        } else {
            cleaned.append(text.substr(i, len));
        }
        i += len;
    }
    // Trimmed after the replacement, so control characters at the ends go too and don't use up the
    // limit.
    std::string_view trimmed = platform::trim_white_space(cleaned);
    std::size_t count = 0;
    for (std::size_t i = 0; i < trimmed.size();) {
        const std::size_t len = decode_utf8(trimmed, i).length;
        // Exactly 400 pass whole; a 401st is cut at its first byte.
        if (count == kClipChars) {
            std::string out(trimmed.substr(0, i));
            out += "…";
            return out;
        }
        ++count;
        i += len;
    }
    return std::string(trimmed);
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

// The result points into the caller's text, which must outlive it.
std::string_view trim_ascii(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace vd::service
