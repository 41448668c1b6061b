#include "vd/base/text_case.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using vd::compare_windows_names;
using vd::lower_text;
using vd::same_windows_name;

TEST(WindowsNames, CompareByOneToOneUpperCase) {
    struct Case { std::string_view a, b; bool same; };
    const std::vector<Case> cases = {
        {"C:\\Users\\Ana", "c:\\users\\ana", true},
        {"Temp", "TEMP", true},
        {"Temp", "Temp2", false},
        {"", "", true},
        {"Ñu", "ñu", true},                // accented letters fold too
        {"CAFÉ", "café", true},
        {"Ÿ", "ÿ", true},                  // the pair that lies far apart
        {"ДОКУМЕНТЫ", "документы", true},
        {"I", "\xC4\xB1", true},           // dotless ı upper-cases to I
        {"i", "\xC4\xB0", false},          // İ upper-cases to itself only
        {"I", "\xC4\xB0", false},
        {"straße", "STRASSE", false},      // ß has no one-letter upper case
        {"straße", "STRAẞE", false},       // ...so not even the capital sharp s
        {"ΟΔΟΣ", "οδος", true},            // σ, ς and Σ are one letter
        {"οδος", "οδοσ", true},
        {"k", "\xE2\x84\xAA", false},      // the Kelvin sign upper-cases to itself
        {"𐐀", "𐐨", false},               // beyond UTF-16 units: no case
        {"a\xFF", "A\xEF\xBF\xBD", true},  // an invalid byte reads as U+FFFD
        {"a", "a\xCC\x81", false},         // no normalisation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_windows_name(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(same_windows_name(c.b, c.a), c.same) << c.b << " / " << c.a;
        EXPECT_EQ(compare_windows_names(c.a, c.b) == 0, c.same) << c.a << " / " << c.b;
    }
    EXPECT_LT(compare_windows_names("abc", "ABD"), 0);
    EXPECT_EQ(compare_windows_names("ABC", "abc"), 0);
    EXPECT_GT(compare_windows_names("abcd", "ABC"), 0);
    EXPECT_LT(compare_windows_names("ABC", "abcd"), 0);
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
