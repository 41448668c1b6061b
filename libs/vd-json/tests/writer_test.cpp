// The writer: string escaping, integers and the float layout of replies.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vd/json/json.hpp"

namespace {

namespace json = vd::json;

TEST(Writer, EscapesOnlyWhatJsonNeeds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
        {std::string("\x01\x1b\x1f\0", 4), R"("\u0001\u001b\u001f\u0000")"},
        {"/\x7f\xc3\xa1\xc3\xb1\xe2\x82\xac", "\"/\x7f\xc3\xa1\xc3\xb1\xe2\x82\xac\""},
    };
    for (const auto& [input, expected] : cases) {
        std::string out;
        json::write_string(out, input);
        EXPECT_EQ(out, expected);
        // And it reads back to the same text.
        auto back = json::parse(out);
        ASSERT_TRUE(back) << out;
        EXPECT_EQ(back->as_string(), input);
    }
}

TEST(Writer, Integers) {
    std::string out;
    json::write_u64(out, 0);
    out += ' ';
    json::write_u64(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    // The lowest value has no positive counterpart in 64 signed bits, so a writer that simply
    // negated it would overflow. The joined result also shows that the writers append to the
    // buffer.
    json::write_i64(out, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808");
}

TEST(Writer, FloatLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Digits are the fewest that identify the float, so 0.1f is "0.1" and not its longer double
    // expansion. 1e12 is written out while 1.5e13 takes an exponent. JSON has no NaN or infinity,
    // so these become null and do not read back as numbers.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.0f, "0.0"},          {-0.0f, "-0.0"},        {12.5f, "12.5"},
        {100.0f, "100.0"},      {7.25f, "7.25"},        {0.000125f, "0.000125"},
        {0.1f, "0.1"},          {100.0f / 3.0f, "33.333332"},
        {1e12f, "1000000000000.0"}, {1e-6f, "0.000001"}, {1.5e13f, "1.5e+13"},
        {1e20f, "1e+20"},       {2.5e-7f, "2.5e-7"},    {-3.5e-9f, "-3.5e-9"},
        {nan, "null"},          {inf, "null"},          {-inf, "null"},
    };
    for (const auto& [v, expected] : cases) {
        std::string out;
        json::write_f32(out, v);
        EXPECT_EQ(out, expected) << v;
    }
    std::string d;
    json::write_f64(d, 0.1);
    EXPECT_EQ(d, "0.1");
}

TEST(Writer, BufferedValuesRoundTrip) {
    // Must be written exactly as the writer lays it out, without spaces, since the comparison is
    // byte for byte. The repeated "a" and the largest u64 would not survive a map or a double.
    const std::string text =
        R"({"a":[null,true,false,0,-7,1.5,"x\n"],"a":{},"b":[],"c":18446744073709551615})";
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    std::string out;
    json::write_value(out, *v);
    EXPECT_EQ(out, text);
}

}  // namespace
