/*
 * Recognises white space by its UTF-8 byte patterns and builds trimming and word splitting on top
 * of that one test. Both walk forward, jumping over a whole space character or advancing one byte
 * through anything else. The results are views into the caller's text, which must outlive them.
 */
#pragma once
// Unicode White_Space over UTF-8 text: trimming and splitting into words.

#include <string_view>
#include <vector>

namespace vd::optimize {

// Length of the white-space character at text[i], 0 when there is none.
inline std::size_t white_space_at(std::string_view t, std::size_t i) {
    // Needs i < t.size(). The cast matters because char may be signed, and then no byte would ever
    // equal 0xC2 or 0xE2.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]); };
    const std::size_t left = t.size() - i;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The length test comes first so that a character cut off at the end of the text is not read
    // past it. The pairs are U+0085 and U+00A0.
    if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (left >= 3 && c == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))  // U+2000..200A, 2028, 2029, 202F
        return 3;
    if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Text made only of spaces gives an empty view, because end starts out equal to start.
inline std::string_view trim_white_space(std::string_view t) {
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
            // Stepping bytewise into a multi-byte character is harmless: continuation bytes are
            // 0x80 to 0xBF, and no pattern starts with one.
            ++i;
            end = i;
        }
    }
    return t.substr(start, end - start);
}

// Runs of spaces count as one separator and the edges are ignored, so no word is ever empty: " a
// b " gives "a" and "b".
inline std::vector<std::string_view> split_white_space(std::string_view t) {
    std::vector<std::string_view> words;
    // npos means that no word is open; otherwise start is the first byte of the current word.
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
    // A word that reaches the end of the text has no space after it to close it.
    if (start != std::string_view::npos) words.push_back(t.substr(start));
    return words;
}

}  // namespace vd::optimize
