/*
 * Converts between UTF-16LE bytes and UTF-8, and finds white space in UTF-8 text. Lone surrogates
 * become the replacement character instead of failing the conversion. Trimming and splitting both
 * walk forward with white_space_at, which tells them how many bytes to skip, and the views they
 * return point into the caller's text, which must outlive them.
 */
#include "vd/platform/wide_text.hpp"

#include "vd/base/utf8.hpp"

namespace vd::platform {
namespace {

constexpr char32_t replacement = vd::replacement_character;

}  // namespace

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() / 2);
    // An odd last byte is half a unit and is dropped: 5 bytes give 2 units.
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = bytes[2 * i] | (char32_t{bytes[2 * i + 1]} << 8);
        // The bound keeps a high surrogate in the last unit from reading past the span. If no low
        // surrogate follows, only this unit is replaced and the next turn reads the following one
        // afresh.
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
            // U+1F600 less 0x10000 is 0xF600: the upper bits 0x3D give D83D, the lower ten bits
            // 0x200 give DE00.
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

// Folds only A to Z, so other bytes must match exactly; an empty prefix matches every text.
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

// Returns the byte length of the white space character at i, or 0 if there is none. Needs i <
// t.size(), since b(0) is read before any length check.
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
            // end moves only past non-white bytes, so inner white space stays: " a b " ends with
            // start 1 and end 4, giving "a b".
            end = i;
        }
    }
    return t.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view t) {
    std::vector<std::string_view> words;
    // npos means that no word is open, so a run of white space adds no empty words.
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

}  // namespace vd::platform
