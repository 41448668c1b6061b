// Records read from buffered values as the desktop program reads them, and
// written back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe.hpp"
#include "vd/json/reader.hpp"

namespace vd::ipc {
namespace {

// The desktop program reads every record from a buffered value with the same
// descriptions; these cases pin the rules on one record and the action union.
template <class T>
std::string read_text(std::string_view json_text) {
    auto value = json::parse(json_text);
    // The prefix keeps malformed JSON apart from a record that parsed but was refused, so a typo
    // in a case's input cannot pass as the expected field error.
    if (!value) return "parse: " + value.error().text();
    // Value-initialised, so a field the input omits and the reader leaves alone has a definite
    // value when written back.
    T out{};
    auto s = json::from_value(*value, out);
    if (!s) return s.error().text();
    // Writing the record back exposes what was stored: skipped keys vanish, omitted optional
    // fields show as null, and array input comes out as an object with named fields. The "ok "
    // prefix separates this from error text.
    std::string written;
    json::write(written, out);
    return "ok " + written;
}

TEST(RoundTrip, RecordsFromBufferedValues) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Keys match by exact case, so `Mount` counts as an unknown key and `mount` is then missing.
    // Unknown keys are skipped whatever they nest, as `x` shows. A second `mount` is reported as a
    // duplicate even though its value 5 also has the wrong type. 3.0 is refused for an integer
    // field although it is whole. An array fills fields by position and needs all 5 elements, with
    // null standing for an absent `fs`; too few and too many elements give different messages.
    const std::vector<Case> drive = {
        {R"({"mount":"C:\\","total":1,"free":2,"removable":false})",
         R"(ok {"mount":"C:\\","fs":null,"total":1,"free":2,"removable":false})"},
        {R"({"mount":"C:\\","fs":null,"total":1,"free":2,"removable":false})",
         R"(ok {"mount":"C:\\","fs":null,"total":1,"free":2,"removable":false})"},
        {R"({"mount":"C:\\","fs":"","total":1,"free":2,"removable":false,"x":[[{}]]})",
         R"(ok {"mount":"C:\\","fs":"","total":1,"free":2,"removable":false})"},
        {R"({"Mount":"C:\\","total":1,"free":2,"removable":false})", "missing field `mount`"},
        {R"({"mount":"C:\\","mount":5,"total":1,"free":2,"removable":false})",
         "duplicate field `mount`"},
        {R"({"mount":"C","total":3.0,"free":2,"removable":false})",
         "invalid type: floating point `3.0`, expected u64"},
        {R"({"mount":"C","total":-1,"free":2,"removable":false})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"mount":"C","total":1,"free":2,"removable":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"mount":null,"total":1,"free":2,"removable":true})",
         "invalid type: null, expected a string"},
        {R"(["C:\\",null,1,2,true])", R"(ok {"mount":"C:\\","fs":null,"total":1,"free":2,"removable":true})"},
        {R"(["C:\\",null,1,2])", "invalid length 4, expected struct DriveInfo with 5 elements"},
        {R"(["C:\\",null,1,2,true,0])", "invalid length 6, expected 5 elements in sequence"},
    };
    // The comparison is on the whole string, so a change to field order, spacing or error wording
    // fails here just as a wrong value does. The input is printed to identify the row.
    for (const auto& c : drive) EXPECT_EQ(read_text<DriveInfo>(c.input), c.expected) << c.input;

    // `elevated` is the one defaulted field of the status: absent is false, null is refused.
    const std::vector<Case> status = {
        {R"({"version":"1","uptime_secs":2})", R"(ok {"version":"1","uptime_secs":2,"elevated":false})"},
        {R"({"version":"1","uptime_secs":2,"elevated":true})",
         R"(ok {"version":"1","uptime_secs":2,"elevated":true})"},
        {R"({"version":"1","uptime_secs":2,"elevated":null})", "invalid type: null, expected a boolean"},
        {R"({"version":"1"})", "missing field `uptime_secs`"},
        {R"({})", "missing field `version`"},
        {R"(["1",2])", R"(ok {"version":"1","uptime_secs":2,"elevated":false})"},
        {R"(["1"])", "invalid length 1, expected struct ServiceStatus with 3 elements"},
        {R"(["1",2,true,4])", "invalid length 4, expected 3 elements in sequence"},
    };
    // The default also applies to arrays: `["1",2]` is accepted and gives elevated false, while
    // `["1"]` stops at the required second element. With several fields missing, the first in
    // declaration order is named, so `{}` reports `version`.
    for (const auto& c : status) EXPECT_EQ(read_text<ServiceStatus>(c.input), c.expected) << c.input;

    // Severity accepts a name or a map with one key, but no number; the action's `kind` accepts a
    // name or an index, so 1 means goto and 2 is out of range. `kind` may follow the fields it
    // governs, as in `{"page":"clean","kind":1}`. In array form the first element is the tag and
    // is left out of the reported length: `["goto"]` has length 0 and `["goto","a","b"]` has
    // length 2. A `page` under apply is ignored, but an extra array element is refused.
    const std::vector<Case> recommendation = {
        {R"({"id":"a","severity":"warn","text":"t","action":null})",
         R"(ok {"id":"a","severity":"warn","text":"t","action":null})"},
        {R"({"id":"a","severity":{"warn":null},"text":"t","action":{"kind":"apply","page":5}})",
         R"(ok {"id":"a","severity":"warn","text":"t","action":{"kind":"apply"}})"},
        {R"({"id":"a","severity":"info","text":"t","action":{"page":"clean","kind":1}})",
         R"(ok {"id":"a","severity":"info","text":"t","action":{"kind":"goto","page":"clean"}})"},
        {R"({"id":"a","severity":"info","text":"t","action":["goto","clean"]})",
         R"(ok {"id":"a","severity":"info","text":"t","action":{"kind":"goto","page":"clean"}})"},
        {R"({"id":"a","severity":"Info","text":"t","action":null})",
         "unknown variant `Info`, expected `info` or `warn`"},
        {R"({"id":"a","severity":{},"text":"t","action":null})",
         "invalid value: map, expected map with a single key"},
        {R"({"id":"a","severity":0,"text":"t","action":null})",
         "invalid type: integer `0`, expected string or map"},
        {R"({"id":"a","severity":"info","text":"t","action":{"kind":"goto"}})",
         "missing field `page`"},
        {R"({"id":"a","severity":"info","text":"t","action":{"page":"x"}})", "missing field `kind`"},
        {R"({"id":"a","severity":"info","text":"t","action":{"kind":2}})",
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"id":"a","severity":"info","text":"t","action":{"kind":"Apply"}})",
         "unknown variant `Apply`, expected `apply` or `goto`"},
        {R"({"id":"a","severity":"info","text":"t","action":{"kind":true}})",
         "invalid type: boolean `true`, expected variant identifier"},
        {R"({"id":"a","severity":"info","text":"t","action":{"kind":"apply","kind":"apply"}})",
         "duplicate field `kind`"},
        {R"({"id":"a","severity":"info","text":"t","action":"apply"})",
         "invalid type: string \"apply\", expected internally tagged enum SuggestionAction"},
        {R"({"id":"a","severity":"info","text":"t","action":["apply",1]})",
         "invalid length 1, expected 0 elements in sequence"},
        {R"({"id":"a","severity":"info","text":"t","action":["goto"]})",
         "invalid length 0, expected struct variant SuggestionAction::Goto with 1 element"},
        {R"({"id":"a","severity":"info","text":"t","action":["goto","a","b"]})",
         "invalid length 2, expected 1 element in sequence"},
    };
    for (const auto& c : recommendation)
        EXPECT_EQ(read_text<Recommendation>(c.input), c.expected) << c.input;

    // A reply whose type names no variant, and one whose payload is incomplete.
    auto unknown = json::parse(R"({"type":"pang"})");
    // Asserted before the dereference below, since a failed parse holds no value; ASSERT ends the
    // test at once.
    ASSERT_TRUE(unknown);
    auto r1 = read_reply(*unknown);
    ASSERT_FALSE(r1);
    // Only the first 26 characters are compared, which reach just past the quoted name. The list
    // of accepted variants that follows can grow without changing this test.
    EXPECT_EQ(r1.error().message.substr(0, 26), "unknown variant `pang`, ex");
    auto partial = json::parse(R"({"type":"status","version":"1"})");
    ASSERT_TRUE(partial);
    auto r2 = read_reply(*partial);
    ASSERT_FALSE(r2);
    // The type tag selected the status reply and `version` was present, so the error is the
    // record's own missing-field message, passed up through read_reply unchanged.
    EXPECT_EQ(r2.error().message, "missing field `uptime_secs`");
}

}  // namespace
}  // namespace vd::ipc
