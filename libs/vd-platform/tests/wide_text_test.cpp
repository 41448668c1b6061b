#include <gtest/gtest.h>

#include <string>

#include "vd/platform/wide_text.hpp"

namespace vd::platform {
namespace {

TEST(WideText, WellFormedUtf8) {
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
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(LowerText, FullUnicodeLowerCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zeta ALPHA", "zeta alpha"},
        {"ÉCOLE Ñandú", "école ñandú"},
        {"ǅ", "ǆ"},                 // title case
        {"ԱՐԱՄ", "արամ"},           // Armenian
        {"ＡＢＣ", "ａｂｃ"},        // full width
        {"ẠỲ", "ạỳ"},               // Latin Extended Additional
        {"Ꭰ", "ꭰ"},                 // Cherokee, whose small letters come later
        {"𐐀", "𐐨"},                 // outside the BMP
        {"İstanbul", "i\xCC\x87stanbul"},  // one character becomes two
        {"ΟΔΟΣ", "οδος"},           // final sigma at the end of a word
        {"Σ", "σ"},                 // not after a letter
        {"ΑΣΑ", "ασα"},             // inside a word
        {"ΑΣ.", "ας."},
        {"ΑΣ'Α", "ασ'α"},           // an apostrophe does not end the word
        {"ΑΣ\xCC\x81", "ας\xCC\x81"},  // a combining mark does not either
        {"a\xFF", "a\xEF\xBF\xBD"},  // invalid UTF-8
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lower_text(in), out) << in;
}

}  // namespace
}  // namespace vd::platform
