// The text reader: syntax errors with their exact positions, number kinds,
// string decoding, the nesting budget and skipping.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sample_types.hpp"
#include "vd/json/json.hpp"

namespace {

using vd::json::Value;

// Turns a parse into one comparable string: "ok" on success, otherwise the whole error text with
// its position. An input that is wrongly accepted then shows up as a plain mismatch, and error()
// is never called on a result that holds a value.
std::string parse_error(std::string_view text) {
    auto v = vd::json::parse(text);
    if (v) return "ok";
    return v.error().text();
}

// The input is an owning string because some rows build theirs at run time, such as 400 nines. A
// row written as a bare literal ends at its first NUL byte.
struct Case {
    std::string input;
    std::string expected;
};

TEST(Reader, SyntaxErrorsWithPositions) {
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"trux", "expected ident at line 1 column 4"},
        {"fals", "EOF while parsing a value at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"]", "expected value at line 1 column 1"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[0.1e310]", "number out of range at line 1 column 8"},
        {std::string(400, '9'), "number out of range at line 1 column 400"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}x", "trailing characters at line 1 column 3"},
        // Line and column: the column counts bytes of the line, 0 before its first byte.
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"[1,\n", "EOF while parsing a value at line 2 column 0"},
        {"[\n\n\"\xc3\xa1\" x]", "expected `,` or `]` at line 3 column 6"},
    };
    // EXPECT rather than ASSERT, so one bad row does not hide the rows after it; the input is
    // streamed to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.expected) << c.input;
}

TEST(Reader, NumberKinds) {
    struct NumberCase {
        std::string input;
        Value expected;
    };
    // The text picks the kind. An integer without a sign is u64 up to 2^64-1, and one more becomes
    // a double; a negative integer is i64 down to -2^63, and one less becomes a double. A fraction
    // or an exponent gives a double even for a whole value, so 1e3 is 1000.0. Too small a
    // magnitude rounds to 0.0, while too large a one is an error in the table above. The lowest
    // i64 is spelled as a subtraction because 9223372036854775808 does not fit a signed literal.
    const std::vector<NumberCase> cases = {
        {"0", Value(std::uint64_t{0})},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615ull})},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-1", Value(std::int64_t{-1})},
        {"-9223372036854775808", Value(std::int64_t{-9223372036854775807ll - 1})},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"1.5", Value(1.5)},
        {"1e3", Value(1000.0)},
        {"1E+2", Value(100.0)},
        {"2.5e-7", Value(2.5e-7)},
        {"1e-400", Value(0.0)},
        {"0e999999999999", Value(0.0)},
    };
    for (const auto& c : cases) {
        auto v = vd::json::parse(c.input);
        // This has to stop the test, since the next line dereferences the result.
        ASSERT_TRUE(v) << c.input << ": " << v.error().text();
        EXPECT_EQ(*v, c.expected) << c.input;
    }
    // -0 has no integer kind.
    auto neg_zero = vd::json::parse("-0");
    ASSERT_TRUE(neg_zero);
    // The kind is settled before as_f64() is called. The sign then needs signbit, because -0.0 ==
    // 0.0 is true and an equality check would miss a lost minus.
    ASSERT_EQ(neg_zero->kind(), Value::Kind::f64);
    EXPECT_TRUE(std::signbit(neg_zero->as_f64()));
}

TEST(Reader, StringsDecodeEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e1\u20AC")", "\xc3\xa1\xe2\x82\xac"},
        {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
        {"\"\xc3\xb1\"", "\xc3\xb1"},
        {R"("")", ""},
    };
    for (const auto& [input, expected] : cases) {
        auto v = vd::json::parse(input);
        ASSERT_TRUE(v) << input << ": " << v.error().text();
        EXPECT_EQ(v->as_string(), expected) << input;
    }
}

TEST(Reader, PlainStringsAreViewsIntoTheText) {
    // A named string, because the view that read_str() returns points into it and would dangle if
    // the text were a temporary.
    const std::string text = R"("no escapes here")";
    vd::json::Reader r(text);
    auto s = r.read_str();
    ASSERT_TRUE(s);
    // Comparing addresses, not contents, is what proves that nothing was copied; the 1 steps over
    // the opening quote.
    EXPECT_EQ(s->data(), text.data() + 1);
}

TEST(Reader, ObjectsKeepRepeatedKeysInOrder) {
    auto v = vd::json::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    // Members are reached by position, not looked up by key, so both "b" entries stay visible: 1
    // at index 0 and 3 at index 2.
    const auto& members = v->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    EXPECT_EQ(members[2].value, Value(std::uint64_t{3}));
}

// Gives balanced empty arrays, so nested(3) is "[[[]]]". The depth must not be negative, as it is
// converted to an unsigned length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Reader, NestingBudget) {
    // The deepest nesting accepted is 127. With 128 the last opening bracket is refused, hence
    // column 128.
    EXPECT_EQ(parse_error(nested(127)), "ok");
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    // Arrays and objects draw on the same budget: 100 arrays, 1 object and 27 arrays make level
    // 128. The column is 100 + 5 bytes of {"a": + 27 = 132. The text is left unclosed, so the
    // limit must be hit before the end of the text is.
    EXPECT_EQ(parse_error(std::string(100, '[') + "{\"a\":" + std::string(27, '[')),
              "recursion limit exceeded at line 1 column 132");
    // A record counts as the first level.
    auto deep_field = vd::json::read<vd::json::Value>(nested(128));
    EXPECT_FALSE(deep_field);
}

TEST(Reader, SkippedValuesAreUnboundedButChecked) {
    // Item has no "extra" key, so this value is skipped. Its 500 levels are far beyond the 127
    // that parse() accepts, which shows that skipping does not use that budget.
    const std::string deep = std::string(500, '[') + "{\"x\":[1,{}]}" + std::string(500, ']');
    auto item = vd::json::read<sample::Item>(R"({"name":"a","extra":)" + deep + R"(,"count":2})");
    ASSERT_TRUE(item) << item.error().text();
    // "count" comes after the skipped value, so a correct 2 shows that skipping ended exactly at
    // its last bracket.
    EXPECT_EQ(item->count, 2u);

    // Skipping still checks the grammar, but some messages differ from those of parse(). A comma
    // before a closing bracket is "expected value" in an array and "key must be a string" in an
    // object, where parse() says "trailing comma". Columns count from the start of the whole text,
    // so the 6 bytes of {"zz": are included.
    const std::vector<Case> cases = {
        {R"({"zz":[1,],"name":"a","count":1})", "expected value at line 1 column 10"},
        {R"({"zz":{"a":1,},"name":"a","count":1})", "key must be a string at line 1 column 14"},
        {R"({"zz":[1 2]})", "expected `,` or `]` at line 1 column 10"},
        {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
        {R"({"zz":[[[)", "EOF while parsing a list at line 1 column 9"},
        {R"({"zz":{"a":)", "EOF while parsing a value at line 1 column 11"},
        {R"({"zz":"\q"})", "invalid escape at line 1 column 9"},
        {R"({"zz":01})", "invalid number at line 1 column 8"},
        {R"({"zz":tru})", "expected ident at line 1 column 10"},
        {R"({"zz":-})", "invalid number at line 1 column 8"},
    };
    for (const auto& c : cases) {
        auto r = vd::json::read<sample::Item>(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().text(), c.expected) << c.input;
    }
    // A skipped number is only checked for form, not range.
    auto big = vd::json::read<sample::Item>(R"({"zz":1e400,"name":"a","count":1})");
    // parse() refuses the same 1e400 as out of range; here the digits are never turned into a
    // double.
    EXPECT_TRUE(big);
}

// The pieces hand-written readers build on.
TEST(Reader, PrimitivesPlaceTheirErrors) {
    // Runs reject() on a fresh reader, so each column counts from the start of its own text.
    // reject() looks at the value that is there and names it as the unexpected type.
    auto reject = [](std::string_view text) {
        vd::json::Reader r(text);
        auto s = r.reject("unit variant Top::Ping");
        return s ? std::string("ok") : s.error().text();
    };
    // Brackets are entered and closed as a generic value reader would.
    EXPECT_EQ(reject("{}"), "invalid type: map, expected unit variant Top::Ping at line 1 column 2");
    // The column depends on how much was consumed. An empty container is read through its closing
    // bracket, giving 2 for "{}", while one with contents stops just after the opening bracket,
    // giving 1.
    EXPECT_EQ(reject("{\"a\":1}"), "invalid type: map, expected unit variant Top::Ping at line 1 column 1");
    EXPECT_EQ(reject("[]"), "invalid type: sequence, expected unit variant Top::Ping at line 1 column 2");
    EXPECT_EQ(reject(" 12 "), "invalid type: integer `12`, expected unit variant Top::Ping at line 1 column 3");
    // The string is read to its closing quote at byte 6, decoded, and then escaped again for the
    // message.
    EXPECT_EQ(reject("\"a\\tb\""), "invalid type: string \"a\\tb\", expected unit variant Top::Ping at line 1 column 6");
    // With no valid value to describe, the syntax error wins over the type error.
    EXPECT_EQ(reject(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(reject("?"), "expected value at line 1 column 1");

    // The result is an index into this array, so its order matters: "set" gives 1. Matching is
    // case-sensitive, and a miss lists the accepted names in this order.
    const std::array<std::string_view, 2> names{"check", "set"};
    auto name = [&](std::string_view text) {
        vd::json::Reader r(text);
        auto i = r.read_variant_name(names);
        return i ? std::to_string(*i) : i.error().text();
    };
    EXPECT_EQ(name(R"("set")"), "1");
    EXPECT_EQ(name(R"("Set")"), "unknown variant `Set`, expected `check` or `set` at line 1 column 5");
    EXPECT_EQ(name("1"), "invalid type: integer `1`, expected variant identifier at line 1 column 1");
    // Column 0 shows that the bracket was not consumed, unlike in reject(), which steps past it.
    EXPECT_EQ(name("[1]"), "invalid type: sequence, expected variant identifier at line 1 column 0");

    vd::json::Reader r("{\"x\":1}");
    ASSERT_EQ(r.peek_ws(), '{');
    // The callback fails before reading any key, with an error built from a field name alone.
    // object() adds the position, and column 1 is just past the opening brace.
    auto s = r.object([&]() -> vd::json::ReadStatus {
        return vd::fail(vd::json::missing_field("y"));
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "missing field `y` at line 1 column 1");
}

TEST(Reader, FoundValuesInErrors) {
    EXPECT_EQ(vd::json::Found::string("a\"b\\c\t\n\r\x01\x7f\xc3\xa1").text(),
              "string \"a\\\"b\\\\c\\t\\n\\r\\u{1}\\u{7f}\xc3\xa1\"");
    // The length is passed explicitly, since a view made from the bare literal would end at the
    // NUL and be empty.
    EXPECT_EQ(vd::json::Found::string(std::string_view("\0", 1)).text(), "string \"\\0\"");
    // Invisible characters and combining marks as code points, text of any
    // script as it is, a byte that is not UTF-8 as it came.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"\xe2\x80\x8b", "\\u{200b}"},   {"\xe2\x80\xa8", "\\u{2028}"}, {"\xef\xbb\xbf", "\\u{feff}"},
        {"\xc2\xa0", "\\u{a0}"},          {"\xe2\x81\xa6", "\\u{2066}"}, {"\xe1\xa0\x8e", "\\u{180e}"},
        {"\xee\x80\x80", "\\u{e000}"},   {"\xe3\x80\x80", "\\u{3000}"}, {"\xcd\xb8", "\\u{378}"},
        {"\xe0\xb9\x88", "\\u{e48}"},    {"e\xcc\x81", "e\\u{301}"},     {"\xc2\x85", "\\u{85}"},
        {"a b", "a b"},                   {"\xc3\xb1", "\xc3\xb1"},        {"\xe6\x97\xa5", "\xe6\x97\xa5"},
        {"\xff", "\xff"},
    };
    for (const auto& [in, out] : texts)
        EXPECT_EQ(vd::json::Found::string(in).text(), "string \"" + out + "\"") << out;
    // Whole values keep a ".0" so that they read as floats. 1e15 is still written out and 1e16
    // switches to an exponent with an explicit plus sign. The writer's f32 layout switches
    // earlier, already at 1.5e13, so the two formats are not interchangeable.
    const std::vector<std::pair<double, std::string>> floats = {
        {1.5, "1.5"},   {1.0, "1.0"},       {3.0, "3.0"},       {0.1, "0.1"},
        {-0.0, "-0.0"}, {0.0, "0.0"},       {1e16, "1e+16"},    {1e15, "1000000000000000.0"},
        {1e-5, "0.00001"}, {1.5e-7, "1.5e-7"}, {-2.5e20, "-2.5e+20"}, {1234.5678, "1234.5678"},
    };
    for (const auto& [v, text] : floats)
        EXPECT_EQ(vd::json::format_found_float(v), text) << v;
}

}  // namespace
