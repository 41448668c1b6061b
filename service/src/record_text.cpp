#include "record_text.hpp"


#include <cstdint>


namespace vd::service {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `i`; an invalid sequence yields kInvalid and a
// length of one byte, so the caller can keep that byte unchanged.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    len = 1;
    if (c < 0x80) return c;
    int extra;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return kInvalid;
    if (i + static_cast<std::size_t>(extra) >= s.size()) return kInvalid;
    for (int k = 1; k <= extra; ++k) {
        unsigned char n = b(i + k);
        if ((n & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (n & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    len = static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool is_control(char32_t cp) { return cp <= 31 || (cp >= 127 && cp <= 159); }

}  // namespace

std::string clip_text(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len;
        char32_t cp = decode(text, i, len);
        if (cp != kInvalid && is_control(cp)) {
            cleaned.push_back(' ');
        } else {
            cleaned.append(text.substr(i, len));
        }
        i += len;
    }
    std::string_view trimmed = platform::trim_white_space(cleaned);
    std::size_t count = 0;
    for (std::size_t i = 0; i < trimmed.size();) {
        std::size_t len;
        decode(trimmed, i, len);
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

std::string_view trim_ascii(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace vd::service
