#include "vd/platform/wide_text.hpp"

#include <algorithm>

#include "wide_text_case.hpp"

namespace vd::platform {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; overlong forms, surrogates
// and truncated sequences give U+FFFD and consume one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return replacement;
    }
    if (text.size() - i < len) {
        ++i;
        return replacement;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return replacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return replacement;
    }
    i += len;
    return c;
}

char32_t lower_code_point(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs upper/lower as even/odd, except in the
        // stretch 0x139..0x148 and 0x179..0x17E where the upper is odd.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
        if (c == 0x178) return 0xFF;
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() / 2);
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = bytes[2 * i] | (char32_t{bytes[2 * i + 1]} << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const char32_t v = bytes[2 * i + 2] | (char32_t{bytes[2 * i + 3]} << 8);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? replacement : u);
    }
    return out;
}

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    auto put = [&](char32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

namespace {

template <class T>
const T* find_range(const T* table, std::size_t count, char32_t c) {
    const T* end = table + count;
    const T* it = std::upper_bound(table, end, c, [](char32_t v, const T& r) { return v < r.first; });
    if (it == table) return nullptr;
    --it;
    return c <= it->last ? it : nullptr;
}

char32_t full_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    using namespace unicode_case;
    const LowerRange* r = find_range(lower_ranges, lower_range_count, c);
    if (!r || (c - r->first) % r->stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + r->delta);
}

bool is_cased(char32_t c) {
    return find_range(unicode_case::cased_spans, unicode_case::cased_span_count, c) != nullptr;
}
bool is_case_ignorable(char32_t c) {
    return find_range(unicode_case::case_ignorable_spans, unicode_case::case_ignorable_span_count, c) != nullptr;
}

// Whether, skipping case-ignorable characters, the first other one is cased.
template <class It>
bool cased_after_ignorables(It it, It end) {
    for (; it != end; ++it)
        if (!is_case_ignorable(*it)) return is_cased(*it);
    return false;
}

}  // namespace

std::string lower_text(std::string_view text) {
    std::vector<char32_t> cps;
    cps.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) cps.push_back(next_code_point(text, i));
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const char32_t c = cps[k];
        if (c == 0x130) {
            // The one lower-case mapping to two characters: i and a combining dot.
            out += "i\xCC\x87";
        } else if (c == 0x3A3) {
            // A capital sigma that ends a word becomes the final small sigma.
            const bool final_sigma = cased_after_ignorables(cps.rend() - static_cast<std::ptrdiff_t>(k), cps.rend()) &&
                                     !cased_after_ignorables(cps.begin() + static_cast<std::ptrdiff_t>(k) + 1, cps.end());
            append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, full_lower(c));
        }
    }
    return out;
}

bool equal_names(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (lower_code_point(next_code_point(a, i)) != lower_code_point(next_code_point(b, j))) return false;
    }
    return i == a.size() && j == b.size();
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char x = text[i], y = prefix[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::size_t white_space_at(std::string_view t, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]); };
    const std::size_t left = t.size() - i;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (left >= 3 && c == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))  // U+2000..200A, 2028, 2029, 202F
        return 3;
    if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_white_space(std::string_view t) noexcept {
    std::size_t start = 0;
    while (start < t.size()) {
        const std::size_t n = white_space_at(t, start);
        if (!n) break;
        start += n;
    }
    // Scan forward for the end: UTF-8 cannot be read backwards safely here.
    std::size_t end = start, i = start;
    while (i < t.size()) {
        const std::size_t n = white_space_at(t, i);
        if (n) {
            i += n;
        } else {
            ++i;
            end = i;
        }
    }
    return t.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view t) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < t.size()) {
        const std::size_t n = white_space_at(t, i);
        if (n) {
            if (start != std::string_view::npos) words.push_back(t.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            ++i;
        }
    }
    if (start != std::string_view::npos) words.push_back(t.substr(start));
    return words;
}

bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;  // overlong below U+10000
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace vd::platform
