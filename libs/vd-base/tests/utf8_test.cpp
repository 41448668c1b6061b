/*
 * Tests UTF-8 decoding, validation, repair and encoding with both valid and malformed bytes. The
 * malformed cases cover overlong forms, surrogates, values past the last code point, truncated
 * sequences and stray bytes. Validation is checked against the decoder on the same inputs, and a
 * round trip ties the encoder to the decoder.
 */
#include "vd/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8, DecodesOneCharacterOrOneInvalidByte) {
    struct Case { std::string text; char32_t code_point; std::size_t length; bool valid; };
    const std::vector<Case> cases = {
        {"a", U'a', 1, true},
        {"ñ", 0xF1, 2, true},
        {"€", 0x20AC, 3, true},
        {"𐐀", 0x10400, 4, true},
        {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL
        {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // a surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
        {"\xE2\x82", 0xFFFD, 1, false},          // truncated
        {"\xE2" "a", 0xFFFD, 1, false},          // a lead byte without its tail
        {"\x80", 0xFFFD, 1, false},              // a lone continuation byte
        {"\xFF", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        // Every bad input must report length 1, even when more bytes follow, because callers
        // resume at the next byte.
        const vd::Utf8Char got = vd::decode_utf8(c.text, 0);
        EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.text);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
        EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.text);
        // Each valid text holds exactly one character, so validity of the whole string has to
        // agree with that single decode.
        EXPECT_EQ(vd::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, WellFormed) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"C:\\Users\\ana ñandú €", true},
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last
        {"\xC0\xAF", false},               // overlong
        {"\xE0\x80\xAF", false},          // overlong
        {"\xF0\x80\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},          // a surrogate
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"abc\xE2\x82", false},            // cut short
        {"\x80", false},
    };
    // PrintToString makes malformed bytes readable in the failure message.
    for (const auto& [text, valid] : cases) EXPECT_EQ(vd::is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, LossyTextKeepsValidCharactersAndMarksEachBadSequence) {
    struct Case { std::string bytes, text; };
    const std::vector<Case> cases = {
        {"", ""},
        {"años €", "años €"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xE2\x82", "\uFFFD\uFFFD"},    // a cut sequence, byte by byte
        {"\xC0\x80", "\uFFFD\uFFFD"},    // overlong NUL
        {"\xE2" "a", "\uFFFD" "a"},       // the character after a bad lead byte is kept
    };
    // Because a failed decode consumes a single byte, E2 82 yields two replacement characters,
    // while in E2 followed by "a" the letter survives.
    for (const auto& c : cases) {
        const std::string got = vd::lossy_utf8(c.bytes);
        EXPECT_EQ(got, c.text) << testing::PrintToString(c.bytes);
        // Whatever the input, the repaired text must itself be valid.
        EXPECT_TRUE(vd::is_valid_utf8(got));
    }
}

TEST(Utf8, EncodesWhatItDecodes) {
    // These are the edges where the encoded length changes: 0x7F takes one byte and 0x80 two,
    // 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four.
    for (char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                       char32_t{0xFFFD}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string text;
        vd::append_utf8(text, c);
        std::size_t i = 0;
        EXPECT_EQ(vd::next_code_point(text, i), c);
        // The index must land exactly at the end, which shows that the decoder consumed every byte
        // the encoder wrote.
        EXPECT_EQ(i, text.size());
    }
}

}  // namespace
