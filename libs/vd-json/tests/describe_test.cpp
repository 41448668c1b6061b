// Records, unit enums and tagged unions read from text and from buffered
// values through one description each, with the exact error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sample_types.hpp"
#include "vd/json/json.hpp"

namespace {

using namespace sample;
namespace json = vd::json;

// Reduces a read to one comparable string, "ok" or the full error text, so that accepted and
// refused inputs can share a table.
template <class T>
std::string text_error(std::string_view text) {
    auto r = json::read<T>(text);
    return r ? std::string("ok") : r.error().text();
}

// Buffered: parse the whole text, then interpret; unplaced errors stay unplaced.
template <class T>
std::string value_error(std::string_view text) {
    auto v = json::parse(text);
    // The prefix keeps a syntax error from passing for an error of the interpretation step.
    if (!v) return "parse: " + v.error().text();
    auto r = json::from_value<T>(std::move(*v));
    return r ? std::string("ok") : r.error().text();
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(Record, ReadsObjectAndArrayForms) {
    // Keys may come in any order, the unknown key zz is skipped with its nested value, and the
    // absent note and flag fall back to nullopt and false.
    auto a = json::read<Item>(R"({"count":3,"name":"x","zz":{"q":[1,2]}})");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, (Item{"x", std::nullopt, 3, false}));

    // The array form carries no keys, so elements are matched by position: name, note, count,
    // flag.
    auto b = json::read<Item>(R"(["x","n",3,true])");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, (Item{"x", "n", 3, true}));

    // Defaulted fields may be left off the end of the array form.
    auto c = json::read<Item>(R"(["x",null,3])");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (Item{"x", std::nullopt, 3, false}));

    // Escapes are decoded before keys are compared.
    auto d = json::read<Item>(R"({"n\u0061me":"x","count":0})");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->name, "x");

    auto q = json::read<Query>("{}");
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, Query{});
    EXPECT_EQ(q->limit, 50u);
}

TEST(Record, DataErrorsFromText) {
    // A wrong scalar is placed at its last character: in the first case 1.5 fills columns 21 to
    // 23, so the error says 23. A wrong array or object is placed before it is entered, at the
    // colon in column 20. A missing field is noticed only at the closing brace, and a duplicate at
    // the end of the repeated key, before its value is read. Numbers with a fraction or exponent
    // are the wrong type, even 1e3, while whole numbers out of range are a wrong value: 4294967296
    // is one past the largest u32.
    const std::vector<Case> cases = {
        {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"a","count":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 23"},
        {R"({"name":"a","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 24"},
        {R"({"name":"a","count":[1]})", "invalid type: sequence, expected u32 at line 1 column 20"},
        {R"({"name":"a","count":{}})", "invalid type: map, expected u32 at line 1 column 20"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"count":1})", "missing field `name` at line 1 column 11"},
        {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
        {"{\"name\":\"a\" , \"count\":1 ,\n \"name\":\"b\"}", "duplicate field `name` at line 2 column 7"},
        {R"({"name":"a","count":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 33"},
        {R"({"Name":"a","count":1})", "missing field `name` at line 1 column 22"},
        {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
        {"null", "invalid type: null, expected struct Item at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"(["a",null])", "invalid length 2, expected struct Item with 4 elements at line 1 column 10"},
        {R"(["a"])", "invalid length 1, expected struct Item with 4 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct Item with 4 elements at line 1 column 2"},
        {R"(["a",null,1,true,5])", "trailing characters at line 1 column 18"},
        {R"(["a",null,1,true,])", "trailing comma at line 1 column 18"},
        {R"({"name":"a","count":1}x)", "trailing characters at line 1 column 23"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Item>(c.input), c.expected) << c.input;
}

TEST(Record, BufferedDiffersOnlyWhereTheRulesSay) {
    // The repeated name holds a number in the fourth case, yet the duplicate is what gets
    // reported, so the key is checked before the value's type.
    const std::vector<Case> cases = {
        // Same texts, without a position of their own.
        {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"count":1})", "missing field `name`"},
        {R"({"name":"a","name":1})", "duplicate field `name`"},
        {R"({"name":"a","count":1,"flag":null})", "invalid type: null, expected a boolean"},
        {R"("x")", "invalid type: string \"x\", expected struct Item"},
        {R"(["a",null])", "invalid length 2, expected struct Item with 4 elements"},
        // A list that runs on is measured, not "trailing characters".
        {R"(["a",null,1,true,5])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["a",null,1,true,5,6])", "invalid length 6, expected 4 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Item>(c.input), c.expected) << c.input;

    // Three elements are enough here because the fourth field, limit, has a default and becomes
    // 50.
    auto q = json::from_value<Query>(std::move(*json::parse(R"([null,7,2])")));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (Query{std::nullopt, 7, 2, 50}));
}

TEST(Record, ObjectOnlyRecords) {
    // Strict has no array form, so a list is refused as a type, whatever its elements are. From
    // text, the empty list is reported one column later than the filled one.
    EXPECT_EQ(text_error<Strict>(R"({"tags":["a"]})"), "ok");
    EXPECT_EQ(text_error<Strict>(R"([["temp"]])"),
              "invalid type: sequence, expected struct variant Top::Strict at line 1 column 1");
    EXPECT_EQ(text_error<Strict>(R"([])"),
              "invalid type: sequence, expected struct variant Top::Strict at line 1 column 2");
    EXPECT_EQ(text_error<Strict>("7"),
              "invalid type: integer `7`, expected struct variant Top::Strict at line 1 column 1");
    EXPECT_EQ(value_error<Strict>(R"([["temp"]])"),
              "invalid type: sequence, expected struct variant Top::Strict");
    EXPECT_EQ(text_error<Strict>(R"({"tags":{}})"),
              "invalid type: map, expected a sequence at line 1 column 8");
    EXPECT_EQ(text_error<Strict>(R"({"tags":["a",1]})"),
              "invalid type: integer `1`, expected a string at line 1 column 14");
}

TEST(Record, NumberConversions) {
    // Integer limits are tested on both sides: 255 fits u8 and 256 does not, and the lowest i64
    // fits while 9223372036854775808 is one past the highest. -0 counts as floating point, since
    // an integer could not keep its sign, and so an integer field refuses it.
    const std::vector<Case> text_cases = {
        {R"({"small":255})", "ok"},
        {R"({"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
        {R"({"delta":-9223372036854775808})", "ok"},
        {R"({"delta":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
        {R"({"delta":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 11"},
        {R"({"ratio":"1"})", "invalid type: string \"1\", expected f32 at line 1 column 12"},
        {R"({"precise":null})", "invalid type: null, expected f64 at line 1 column 15"},
    };
    for (const auto& c : text_cases) EXPECT_EQ(text_error<Numbers>(c.input), c.expected) << c.input;

    // Overflow of a float gives infinity, not an error. 3.40282356e38 lies above the largest float
    // but below the halfway point to the next step, about 3.40282357e38, so it still rounds down
    // to the maximum. The comparisons are exact, so both readers must round to the same nearest
    // float.
    for (auto [text, expected] : std::vector<std::pair<std::string, float>>{
             {"5", 5.0f}, {"-5", -5.0f}, {"0.1", 0.1f}, {"1e39", std::numeric_limits<float>::infinity()},
             {"-1e39", -std::numeric_limits<float>::infinity()},
             {"3.4028235e38", std::numeric_limits<float>::max()},
             {"3.40282356e38", std::numeric_limits<float>::max()}}) {
        auto n = json::read<Numbers>(R"({"ratio":)" + text + "}");
        ASSERT_TRUE(n) << text;
        EXPECT_EQ(n->ratio, expected) << text;
        // The same text goes through the buffered reader, where the number is held in a Value
        // first; that detour must not change the rounding.
        auto b = json::from_value<Numbers>(std::move(*json::parse(R"({"ratio":)" + text + "}")));
        ASSERT_TRUE(b) << text;
        EXPECT_EQ(b->ratio, expected) << text;
    }
}

TEST(Enum, NamesAndOneKeyObjects) {
    // A unit enum is either a bare name or an object whose single key is the name and whose value
    // is null or an empty object. Names are case-sensitive. An object with no key or with two is
    // refused for its key count, even when both keys are valid names.
    const std::vector<Case> cases = {
        {R"("full")", "ok"},
        {R"({"full":null})", "ok"},
        {R"({"full":{}})", "ok"},
        {R"("Full")", "unknown variant `Full`, expected one of `quick`, `full`, `custom`"},
        {R"({"fast":null})", "unknown variant `fast`, expected one of `quick`, `full`, `custom`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"full":null,"quick":null})", "invalid value: map, expected map with a single key"},
        {R"({"full":1})", "invalid type: integer `1`, expected unit"},
        {R"({"full":{"a":1}})", "invalid type: map, expected unit"},
        {"1", "invalid type: integer `1`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"[\"full\"]", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Speed>(c.input), c.expected) << c.input;
    EXPECT_EQ(json::to_string(Speed::custom), "\"custom\"");
}

TEST(Union, TagSeparationFromText) {
    // The tag need not come first: path stands before op here, so keys met before the tag have to
    // be held until the variant is known. The variant's fields are matched by name, not by their
    // order in the text.
    auto a = json::read<Envelope>(R"({"cmd":{"path":"C:\\x","op":"scan","speed":"full"},"id":7})");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->id, 7u);
    EXPECT_EQ(a->cmd.value, (decltype(Cmd::value){Cmd::Scan{Speed::full, "C:\\x"}}));

    // In the array form of a union the first element is the tag and the rest are the variant's
    // fields in order. The inner list is the Query itself, again by position, with limit left to
    // its default of 50.
    auto b = json::read<Envelope>(R"([1,["list",[null,null,5]]])");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(std::get<Cmd::List>(b->cmd.value).query, (Query{std::nullopt, std::nullopt, 5, 50}));

    // A unit variant ignores held keys.
    auto c = json::read<Envelope>(R"({"id":1,"cmd":{"op":"ping","x":[1]}})");
    ASSERT_TRUE(c);
    // ping is the first alternative, so index 0 shows that the tag was honoured and x discarded.
    EXPECT_EQ(c->cmd.value.index(), 0u);

    // Tag errors are placed where the tag stands: "nope" ends at column 26. Errors inside the
    // variant's fields come one column past the union's own end: in the case with url 5, the 5 is
    // at column 33, the union closes at 34 and the error says 35. Because these contents are held
    // first, a list that is too long gets the buffered wording, "invalid length 5", and not
    // "trailing characters".
    const std::vector<Case> cases = {
        {R"({"id":1,"cmd":{}})", "missing field `op` at line 1 column 16"},
        {R"({"id":1,"cmd":[]})", "missing field `op` at line 1 column 16"},
        {R"({"id":1,"cmd":null})", "invalid type: null, expected internally tagged enum Cmd at line 1 column 18"},
        {R"({"id":1,"cmd":"ping"})", "invalid type: string \"ping\", expected internally tagged enum Cmd at line 1 column 20"},
        {R"({"id":1,"cmd":{"op":"ping","op":"set"}})", "duplicate field `op` at line 1 column 31"},
        {R"({"id":1,"cmd":{"op":"nope"}})", "unknown variant `nope`, expected one of `ping`, `set`, `scan`, `list` at line 1 column 26"},
        // Read from text, a position is not a name.
        {R"({"id":1,"cmd":{"op":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 21"},
        // Errors of the variant surface after the enclosing object has closed.
        {R"({"id":1,"cmd":["ping",1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 25"},
        {R"({"id":1,"cmd":{"op":"set","url":5}})", "invalid type: integer `5`, expected a string at line 1 column 35"},
        {R"({"id":1,"cmd":{"op":"set","url":5} , "x":1})", "invalid type: integer `5`, expected a string at line 1 column 35"},
        {R"([1,{"op":"set","url":5}])", "invalid type: integer `5`, expected a string at line 1 column 24"},
        {R"({"id":1,"cmd":["set"]})", "invalid length 0, expected struct variant Cmd::Set with 1 element at line 1 column 22"},
        {R"({"id":1,"cmd":["set",null,2]})", "invalid length 2, expected 1 element in sequence at line 1 column 29"},
        {R"({"id":1,"cmd":{"op":"scan","speed":"fast"}})", "unknown variant `fast`, expected one of `quick`, `full`, `custom` at line 1 column 43"},
        {R"({"id":1,"cmd":{"op":"scan"}})", "missing field `speed` at line 1 column 28"},
        {R"({"id":1,"cmd":{"op":"list","query":{"offset":null}}})", "invalid type: null, expected u32 at line 1 column 52"},
        {R"({"id":1,"cmd":["list",[null]]})", "invalid length 1, expected struct Query with 4 elements at line 1 column 30"},
        {R"({"id":1,"cmd":["list",[null,null,1,2,3]]})", "invalid length 5, expected 4 elements in sequence at line 1 column 41"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Envelope>(c.input), c.expected) << c.input;
}

TEST(Union, BufferedTagsMayBePositions) {
    // In a buffered value the tag may be the variant's index: ping is 0, set 1, scan 2 and list 3,
    // so 1 selects set.
    auto a = json::from_value<Cmd>(std::move(*json::parse(R"({"op":1,"url":"u"})")));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(std::get<Cmd::Set>(a->value).url, "u");

    // An index past the end is a wrong value, but a negative number is no identifier at all and is
    // a wrong type. A one-element list such as ["set"] has length 0 in its message, because the
    // tag is not counted among the variant's elements.
    const std::vector<Case> cases = {
        {R"({"op":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {R"({"op":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"op":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"op":"Ping"})", "unknown variant `Ping`, expected one of `ping`, `set`, `scan`, `list`"},
        {R"({"op":"ping","op":"ping"})", "duplicate field `op`"},
        {R"({})", "missing field `op`"},
        {R"([])", "missing field `op`"},
        {R"("x")", "invalid type: string \"x\", expected internally tagged enum Cmd"},
        {R"(["ping",1,2])", "invalid length 2, expected 0 elements in sequence"},
        {R"(["set"])", "invalid length 0, expected struct variant Cmd::Set with 1 element"},
        {R"([1,"u"])", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Cmd>(c.input), c.expected) << c.input;
}

// A reader that takes names only refuses positions, and nothing else differs.
TEST(Union, NameOnlyReaderRefusesPositions) {
    auto read = [](std::string_view text) {
        auto v = json::parse(text);
        Cmd cmd;
        // The template argument turns index tags off for this call alone; from_value on the same
        // type accepts them.
        auto s = json::union_from_value<json::TagNames::name_only>(*v, cmd);
        return s ? std::string("ok") : s.error().text();
    };
    // A nullable field still needs its place in the array form: ["set",null] is read, ["set"] is
    // not. The second op in the duplicate case would be refused as a number, but the repeated key
    // is reported first.
    const std::vector<Case> cases = {
        {R"({"op":1,"url":"u"})", "invalid type: integer `1`, expected variant identifier"},
        {R"([0])", "invalid type: integer `0`, expected variant identifier"},
        {R"({"op":"set","url":"u"})", "ok"},
        {R"(["set",null])", "ok"},
        {R"({"op":"Ping"})", "unknown variant `Ping`, expected one of `ping`, `set`, `scan`, `list`"},
        {R"({"op":"ping","op":1})", "duplicate field `op`"},
        {R"([])", "missing field `op`"},
        {R"(["set"])", "invalid length 0, expected struct variant Cmd::Set with 1 element"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

TEST(Union, NestedUnionsReadAndWriteFlattened) {
    // Inner is itself a tagged union inside a variant of Outer. Both tags land in the same object,
    // the outer type first, then the inner kind, then the fields of Usage.
    Outer o{Inner{Usage{12.5f, {"C:\\a"}}}};
    const std::string text = json::to_string(o);
    EXPECT_EQ(text, R"({"type":"inner","kind":"usage","cpu_percent":12.5,"paths":["C:\\a"]})");
    // Reading back has to take type out for Outer and leave kind and the remaining keys for Inner.
    // Both the buffered and the direct path must rebuild an equal value.
    auto back = json::from_value<Outer>(std::move(*json::parse(text)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, o);
    auto direct = json::read<Outer>(text);
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(*direct, o);

    EXPECT_EQ(json::to_string(Outer{Outer::Pong{}}), R"({"type":"pong"})");
    EXPECT_EQ(json::to_string(Outer{Inner{Inner::Done{}}}), R"({"type":"inner","kind":"done"})");
    // The accented letter is written as its raw UTF-8 bytes, since only control characters, quotes
    // and backslashes are escaped.
    EXPECT_EQ(json::to_string(Outer{Outer::Error{"not_found", "no se encontró"}}),
              R"({"type":"error","code":"not_found","message":"no se encontró"})");
}

TEST(Record, ReadValuesSpendTheNestingBudget) {
    // Builds n arrays nested in one another, so deep(2) is [[]].
    auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // The record's own object is the first level.
    EXPECT_EQ(text_error<Holder>(R"({"extra":)" + deep(126) + "}"), "ok");
    // The record takes one level, so 126 arrays make 127 levels and pass, while 127 make 128 and
    // fail. The error falls on the bracket that goes too deep: nine characters come before the
    // arrays, so the 127th bracket is at column 136. In the Envelope case below, two objects are
    // already open, so 126 arrays are enough to fail, even though ping ignores x.
    EXPECT_EQ(text_error<Holder>(R"({"extra":)" + deep(127) + "}"),
              "recursion limit exceeded at line 1 column 136");
    // Skipped, the same depth costs nothing.
    EXPECT_EQ(text_error<Holder>(R"({"skipped":)" + deep(500) + "}"), "ok");
    // Held sub-call contents are read values too.
    EXPECT_EQ(text_error<Envelope>(R"({"id":1,"cmd":{"op":"ping","x":)" + deep(126) + "}}"),
              "recursion limit exceeded at line 1 column 157");
}

TEST(Record, WritesEveryFieldInOrder) {
    // Nothing is left out when writing: an empty optional becomes null, and fields that equal
    // their defaults are written too.
    EXPECT_EQ(json::to_string(Item{"a", std::nullopt, 1, false}),
              R"({"name":"a","note":null,"count":1,"flag":false})");
    // The largest u64 must come out digit for digit; passing it through a double would round it.
    EXPECT_EQ(json::to_string(Envelope{18446744073709551615ull, Cmd{Cmd::Set{}}}),
              R"({"id":18446744073709551615,"cmd":{"op":"set","url":null}})");
    // A whole float keeps its fraction, 0.0, so it still reads as floating point and not as an
    // integer.
    EXPECT_EQ(json::to_string(Numbers{0, -5, 0.0f, 0.5}),
              R"({"small":0,"delta":-5,"ratio":0.0,"precise":0.5})");
    EXPECT_EQ(json::to_string(Strict{}), R"({"tags":[]})");
}

TEST(Record, RoundTripsThroughBothReaders) {
    const Envelope e{42, Cmd{Cmd::List{Query{"a\"\\\n\x01", 3, 1, 9}}}};
    const std::string text = json::to_string(e);
    auto from_text = json::read<Envelope>(text);
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, e);
    auto from_value = json::from_value<Envelope>(std::move(*json::parse(text)));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, e);
}

}  // namespace

TEST(Vector, ABufferedArrayReservesNoMoreThanItsElementsCanFill) {
    // 520,000 two-byte elements fill one frame; the elements read into are
    // records of dozens of bytes each, and the first one already fails.
    std::string text = "[";
    // The first element gets no comma, which keeps the text valid JSON.
    for (int i = 0; i < 520000; ++i) text += i ? ",0" : "0";
    text += "]";
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    std::vector<Item> out;
    // This overload fills a vector owned by the caller, so its capacity can still be inspected
    // after the read has failed. The read fails at once because the number 0 is not an Item.
    EXPECT_FALSE(json::from_value(*v, out).has_value());
    // Reserving by element count alone would let small input claim far more memory: at 80 bytes a
    // record, 520,000 elements would ask for 41.6 MB from about 1 MB of text.
    EXPECT_LE(out.capacity() * sizeof(Item), 64u * 1024u);
    // A short list still gets its whole reservation.
    auto small = json::parse(R"([{"name":"a","count":1},{"name":"b","count":2},{"name":"c","count":3}])");
    ASSERT_TRUE(small.has_value());
    std::vector<Item> three;
    ASSERT_TRUE(json::from_value(*small, three).has_value());
    EXPECT_EQ(three.size(), 3u);
    // Growth by doubling would typically end at a capacity of 4, so exactly 3 shows that the space
    // was reserved up front.
    EXPECT_EQ(three.capacity(), 3u);
}
