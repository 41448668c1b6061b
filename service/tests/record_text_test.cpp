#include "record_text.hpp"

#include <gtest/gtest.h>

namespace vd::service {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ClipText, CleansTrimsAndCuts) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\tb\n", "a b"},
        {"  hola  ", "hola"},
        {"\xC2\x85x\xC2\xA0", "x"},                     // NEL becomes a space, NBSP trimmed
        {"a\xC2\x9F" "b", "a b"},                       // C1 control
        {"a\x7F" "b", "a b"},
        {"\xE3\x80\x80" "centro\xE2\x80\x83", "centro"},  // ideographic and em spaces
        {repeat("a", 400), repeat("a", 400)},
        {repeat("a", 401), repeat("a", 400) + "…"},
        {repeat("ñ", 401), repeat("ñ", 400) + "…"},    // counts code points, not bytes
        {"  " + repeat("b", 400) + "  ", repeat("b", 400)},
        {"\xFF" "bad\xC3", "\xFF" "bad\xC3"},            // invalid bytes are kept, never lost
        {"", ""},
        {"\t\n", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(clip_text(input), expected) << input;
}

TEST(Text, AsciiUpperLeavesOtherLettersAlone) {
    EXPECT_EQ(ascii_upper("c:\\ñ"), "C:\\ñ");
}

}  // namespace
}  // namespace vd::service
