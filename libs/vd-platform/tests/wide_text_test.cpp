#include <gtest/gtest.h>

#include <string>

#include "vd/platform/wide_text.hpp"

namespace vd::platform {
namespace {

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
