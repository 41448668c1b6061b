// Reading the request envelope and the call in every accepted form, and the
// exact text and place of every refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_cases.hpp"

namespace vd::ipc {
namespace {

using testing::at;
using testing::expect_outcome;
using testing::method_list;
using testing::Outcome;
using testing::req;

// Feeds request texts to the reader and checks either the request that results or the exact
// refusal with its place. Each case pairs a body with an expected outcome: `req` builds an
// accepted request, and `at` builds a refusal from a message, a column and, where needed, a line.
// The tables move from the envelope to the call, then to calls with operations of their own, and
// end with nesting depth and method names. Many cases differ only in key order, because parameters
// that arrive before the method must be held until it is known.
struct Case {
    std::string body;
    Outcome expected;
};

// The simplest call, shared by cases that are about the surrounding text and not about the call
// itself.
const Call ping{Call::Ping{}};

// Pins the leniency of the reader: keys in either order, unknown keys ignored, arrays in place of
// objects, and a null `params` where none are needed. A change that tightens one of these would
// refuse requests accepted today.
TEST(Request, AcceptedForms) {
    // The limits are taken at their edge: 18446744073709551615 for 64-bit fields and 4294967295
    // for the 32-bit pid. A method may also be a one-key object whose value is null. In the case
    // with `[1,true]` the parameters come first, so the action is read from a held value, where a
    // tag may be a position: 1 selects `set_hibernation` and `true` becomes its `enabled`.
    const std::vector<Case> cases = {
        {R"({"call":{"method":"ping"},"id":7})", req(7, ping)},
        {R"({"id":7,"call":{"method":"ping"},"extra":[1,{"a":null}]})", req(7, ping)},
        {R"([7,{"method":"ping"}])", req(7, ping)},
        {" \t\r\n{\"id\":18446744073709551615,\"call\":{\"method\":\"ping\"}} \n",
         req(18446744073709551615ull, ping)},
        {R"({"id":0,"call":{"method":"ping","params":null}})", req(0, ping)},
        {R"({"id":1,"call":{"params":null,"method":"ping"}})", req(1, ping)},
        {R"({"id":1,"call":{"x":1,"method":"ping","y":[2],"params":null,"z":{}}})", req(1, ping)},
        {R"({"id":1,"call":{"method":{"status":null}}})", req(1, Call{Call::Status{}})},
        {R"({"id":1,"call":{"method":{"status":null},"params":null}})", req(1, Call{Call::Status{}})},
        {R"({"id":1,"call":["ping",null]})", req(1, ping)},
        {R"({"id":1,"call":["clean_run",{"categories":[]}]})", req(1, Call{Call::CleanRun{}})},
        // Escapes are decoded before keys and names are compared.
        {R"({"\u0069d":3,"call":{"m\u0065thod":"p\u0069ng"}})", req(3, ping)},
        {R"({"id":1,"call":{"method":"clean_run","params":{"categories":["temp","browser"]}}})",
         req(1, Call{Call::CleanRun{{"temp", "browser"}}})},
        {R"({"id":1,"call":{"params":{"categories":["temp","browser"]},"method":"clean_run"}})",
         req(1, Call{Call::CleanRun{{"temp", "browser"}}})},
        {R"({"id":1,"call":{"method":"optimize_apply","params":{"actions":["clean_temp"],"x":0}}})",
         req(1, Call{Call::OptimizeApply{{"clean_temp"}}})},
        {R"({"id":1,"call":{"method":"startup_set","params":{"enabled":false,"id":"run:x"}}})",
         req(1, Call{Call::StartupSet{"run:x", false}})},
        {R"({"id":1,"call":{"method":"process_end","params":{"pid":4294967295,"start_time":18446744073709551615}}})",
         req(1, Call{Call::ProcessEnd{4294967295u, 18446744073709551615ull}})},
        {R"({"id":1,"call":{"method":"advanced_apply","params":{"action":{"action":"set_power_plan","guid":"g-1"}}}})",
         req(1, Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetPowerPlan{"g-1"}}}})},
        {R"({"id":1,"call":{"params":{"action":[1,true]},"method":"advanced_apply"}})",
         req(1, Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetHibernation{true}}}})},
        {R"({"id":2,"call":{"method":"about"}})", req(2, Call{Call::About{}})},
        {R"({"id":2,"call":{"method":"server","params":{"op":"check"}}})",
         req(2, Call{ServerCall{ServerCall::Check{}}})},
    };
    for (const auto& c : cases) expect_outcome(c.body, c.expected);
}

// These calls carry no data, so `params` may be missing altogether, unlike the calls with fields,
// which are refused without it. The name is checked in both directions: text to call through the
// reader, and call to text through `method_name`.
TEST(Request, EveryUnitMethodReadsWithoutParams) {
    const std::vector<std::pair<std::string, Call>> units = {
        {"ping", Call{Call::Ping{}}},
        {"status", Call{Call::Status{}}},
        {"clean_scan", Call{Call::CleanScan{}}},
        {"optimize_summary", Call{Call::OptimizeSummary{}}},
        {"startup_list", Call{Call::StartupList{}}},
        {"process_list", Call{Call::ProcessList{}}},
        {"advanced_state", Call{Call::AdvancedState{}}},
        {"about", Call{Call::About{}}},
    };
    for (const auto& [name, call] : units) {
        expect_outcome(R"({"id":9,"call":{"method":")" + name + R"("}})", req(9, call));
        EXPECT_EQ(method_name(call), name);
    }
}

// Pins wording and place together, so moving a check to an earlier or later point in the reader
// shows up even when the message stays the same.
TEST(Request, EnvelopeRefusals) {
    // Columns count bytes from 1, and most refusals point at the last byte read. In the duplicate
    // `id` case the second key ends at column 12, and that is the place given. A wrongly typed
    // array is reported before its bracket, at 6 and not 7. A control character is reported where
    // it stands, at 29, but a bad UTF-8 byte in the same spot only at the closing quote, 32. The
    // id 18446744073709551616 is one above the limit, so it is read as a floating point number and
    // refused as one.
    const std::vector<Case> cases = {
        {"", at("EOF while parsing a value", 0)},
        {"  ", at("EOF while parsing a value", 2)},
        {"\xEF\xBB\xBF{\"id\":1}", at("expected value", 1)},
        {R"({"id":7,"id":8,"call":{"method":"ping"}})", at("duplicate field `id`", 12)},
        {R"({"id":7,"call":{"method":"ping"},"call":{"method":"ping"}})",
         at("duplicate field `call`", 39)},
        {R"({"id":7})", at("missing field `call`", 8)},
        {R"({})", at("missing field `id`", 2)},
        {R"({"call":{"method":"ping"}})", at("missing field `id`", 26)},
        {R"([7])", at("invalid length 1, expected struct Request with 2 elements", 3)},
        {R"([])", at("invalid length 0, expected struct Request with 2 elements", 2)},
        {R"([7,{"method":"ping"},0])", at("trailing characters", 22)},
        {R"([7,{"method":"ping"},])", at("trailing comma", 22)},
        {R"({"id":1,"call":{"method":"ping"}}x)", at("trailing characters", 34)},
        {R"({"id":1,"call":{"method":"ping"}} {})", at("trailing characters", 35)},
        {R"("ping")", at("invalid type: string \"ping\", expected struct Request", 6)},
        {R"(null)", at("invalid type: null, expected struct Request", 4)},
        {R"({"id":-1,"call":{"method":"ping"}})",
         at("invalid value: integer `-1`, expected u64", 8)},
        {R"({"id":1.5,"call":{"method":"ping"}})",
         at("invalid type: floating point `1.5`, expected u64", 9)},
        {R"({"id":1e3,"call":{"method":"ping"}})",
         at("invalid type: floating point `1000.0`, expected u64", 9)},
        {R"({"id":18446744073709551616,"call":{"method":"ping"}})",
         at("invalid type: floating point `1.8446744073709552e+19`, expected u64", 26)},
        {R"({"id":true,"call":{"method":"ping"}})",
         at("invalid type: boolean `true`, expected u64", 10)},
        {R"({"id":"7","call":{"method":"ping"}})",
         at("invalid type: string \"7\", expected u64", 9)},
        {R"({"id":[7],"call":{"method":"ping"}})",
         at("invalid type: sequence, expected u64", 6)},
        // Syntax.
        {R"({"id":1,"call":{"method":"ping"})", at("EOF while parsing an object", 32)},
        {R"({"id" 1})", at("expected `:`", 7)},
        {R"({"id":1,})", at("trailing comma", 9)},
        {R"({"id":nul})", at("expected ident", 10)},
        {R"({"id":1 "call":1})", at("expected `,` or `}`", 9)},
        {R"({1:1})", at("key must be a string", 2)},
        {"{\"id\":1,\"call\":{\"method\":\"pi\x01ng\"}}",
         at("control character (\\u0000-\\u001F) found while parsing a string", 29)},
        {"{\"id\":1,\"call\":{\"method\":\"pi\xFFng\"}}", at("invalid unicode code point", 32)},
        {R"({"id":1,"call":{"method":"p\xng"}})", at("invalid escape", 29)},
        {R"({"id":1e400,"call":{"method":"ping"}})", at("number out of range", 11)},
        // A skipped value is only checked for form, so neither of these is refused there.
        {R"({"id":1,"x":1e400,"y":"\uD800"})", at("missing field `call`", 31)},
        {R"({"id":1,"x":01})", at("invalid number", 14)},
        {R"({"id":1,"call":{"method":"\uD800"}})", at("unexpected end of hex escape", 33)},
        // The position counts lines.
        {"{\n\"id\":1,\n\"call\":{\"method\":\"Ping\"}\n}",
         at(std::string("unknown variant `Ping`, expected ") + std::string(method_list), 23, 3)},
    };
    for (const auto& c : cases) expect_outcome(c.body, c.expected);
}

// Covers refusals inside `call`: bad or repeated keys, the object and array forms of the method,
// and the fields of each record. The order of `method` and `params` decides when a fault can be
// noticed, and so which column is reported.
TEST(Request, CallRefusals) {
    // Names are matched exactly, including case. The message lists the accepted methods, so it is
    // built from the shared list and not typed out.
    const std::string unknown = std::string("unknown variant `Ping`, expected ") +
                                std::string(method_list);
    // The oversized pid shows the effect of key order. With the method first, the value is checked
    // as it is read and refused at its last digit, column 65. With `params` first, the values are
    // held, and the same message comes at the closing brace of the call, column 82. When several
    // fields are missing, one is named: an empty `startup_set` reports `id`, not `enabled`.
    // Records must be objects, so an array as `params` is refused in both orders.
    const std::vector<Case> cases = {
        {R"({"id":1,"call":{"method":"Ping"}})", at(unknown, 31)},
        {R"({"id":1,"call":{"method":""}})",
         at(std::string("unknown variant ``, expected ") + std::string(method_list), 27)},
        {R"({"id":1,"call":{"method":"pingx"}})",
         at(std::string("unknown variant `pingx`, expected ") + std::string(method_list), 32)},
        {R"({"id":1,"call":{}})", at("missing field `method`", 17)},
        {R"({"id":1,"call":{"params":null}})", at("missing field `method`", 30)},
        {R"({"id":1,"call":{"method":"ping","method":"ping"}})",
         at("duplicate field `method`", 40)},
        {R"({"id":1,"call":{"method":"ping","params":null,"method":"ping"}})",
         at("duplicate field `method`", 54)},
        {R"({"id":1,"call":{"method":"ping","params":null,"params":null}})",
         at("duplicate field `params`", 54)},
        {R"({"id":1,"call":{"params":null,"params":null,"method":"ping"}})",
         at("duplicate field `params`", 38)},
        {R"({"id":1,"call":{"method":"ping","params":{}}})",
         at("invalid type: map, expected unit variant Call::Ping", 43)},
        {R"({"id":1,"call":{"params":{},"method":"ping"}})",
         at("invalid type: map, expected unit variant Call::Ping", 44)},
        {R"({"id":1,"call":{"method":"status","params":0}})",
         at("invalid type: integer `0`, expected unit variant Call::Status", 44)},
        // The one-key object form of the method.
        {R"({"id":1,"call":{"method":{"status":1}}})",
         at("invalid type: integer `1`, expected unit", 36)},
        {R"({"id":1,"call":{"method":{"status":null,"x":1}}})", at("expected value", 39)},
        {R"({"id":1,"call":{"method":{"status":null)", at("EOF while parsing an object", 39)},
        {R"({"id":1,"call":{"method":{}}})", at("expected value", 27)},
        {R"({"id":1,"call":{"method":{5:null}}})", at("key must be a string", 27)},
        {R"({"id":1,"call":{"method":{"Status":null}}})",
         at(std::string("unknown variant `Status`, expected ") + std::string(method_list), 34)},
        {R"({"id":1,"call":{"method":5}})", at("expected value", 26)},
        {R"({"id":1,"call":{"method":null}})", at("expected value", 26)},
        {R"({"id":1,"call":{"method":["ping"]}})", at("expected value", 26)},
        // The array form of the call.
        {R"({"id":1,"call":["ping"]})",
         at("invalid length 1, expected adjacently tagged enum Call", 23)},
        {R"({"id":1,"call":[]})", at("invalid length 0, expected adjacently tagged enum Call", 17)},
        {R"({"id":1,"call":[5,null]})",
         at("invalid type: integer `5`, expected variant identifier", 17)},
        {R"({"id":1,"call":["ping",null,1]})", at("trailing characters", 29)},
        {R"({"id":1,"call":["ping",null,]})", at("trailing comma", 29)},
        {R"({"id":1,"call":"ping"})",
         at("invalid type: string \"ping\", expected adjacently tagged enum Call", 21)},
        {R"({"id":1,"call":null})", at("invalid type: null, expected adjacently tagged enum Call", 19)},
        {R"({"id":1,"call":})", at("expected value", 16)},
        // Record variants.
        {R"({"id":1,"call":{"method":"clean_run"}})", at("missing field `params`", 37)},
        {R"({"id":1,"call":{"method":"clean_run","params":{}}})",
         at("missing field `categories`", 48)},
        {R"({"id":1,"call":{"method":"clean_run","params":null}})",
         at("invalid type: null, expected struct variant Call::CleanRun", 50)},
        {R"({"id":1,"call":{"method":"clean_run","params":[["temp"]]}})",
         at("invalid type: sequence, expected struct variant Call::CleanRun", 47)},
        {R"({"id":1,"call":{"params":[["temp"]],"method":"clean_run"}})",
         at("invalid type: sequence, expected struct variant Call::CleanRun", 57)},
        {R"({"id":1,"call":{"method":"clean_run","params":{"categories":"temp"}}})",
         at("invalid type: string \"temp\", expected a sequence", 66)},
        {R"({"id":1,"call":{"method":"clean_run","params":{"categories":[1]}}})",
         at("invalid type: integer `1`, expected a string", 62)},
        {R"({"id":1,"call":{"method":"optimize_apply","params":{"actions":null}}})",
         at("invalid type: null, expected a sequence", 66)},
        {R"({"id":1,"call":{"method":"startup_set","params":{"enabled":true}}})",
         at("missing field `id`", 64)},
        {R"({"id":1,"call":{"method":"startup_set","params":{}}})", at("missing field `id`", 50)},
        {R"({"id":1,"call":{"method":"startup_set","params":{"id":"a"}}})",
         at("missing field `enabled`", 58)},
        {R"({"id":1,"call":{"method":"startup_set","params":{"id":"a","id":"b"}}})",
         at("duplicate field `id`", 62)},
        {R"({"id":1,"call":{"method":"startup_set","params":{"id":"a","enabled":1}}})",
         at("invalid type: integer `1`, expected a boolean", 69)},
        {R"({"id":1,"call":{"method":"process_end","params":{"pid":4294967296,"start_time":1}}})",
         at("invalid value: integer `4294967296`, expected u32", 65)},
        {R"({"id":1,"call":{"method":"process_end","params":{"pid":-1,"start_time":1}}})",
         at("invalid value: integer `-1`, expected u32", 57)},
        {R"({"id":1,"call":{"method":"process_end","params":{"pid":1,"start_time":1.0}}})",
         at("invalid type: floating point `1.0`, expected u64", 73)},
        {R"({"id":1,"call":{"params":{"pid":4294967296,"start_time":1},"method":"process_end"}})",
         at("invalid value: integer `4294967296`, expected u32", 82)},
        {R"({"id":1,"call":{"method":"advanced_apply","params":{"action":{"action":"set_power_plan"}}}})",
         at("missing field `guid`", 89)},
        {R"({"id":1,"call":{"method":"advanced_apply","params":{"action":{"action":1,"guid":"g"}}}})",
         at("invalid type: integer `1`, expected variant identifier", 72)},
        {R"({"id":1,"call":{"method":"advanced_apply","params":{}}})",
         at("missing field `action`", 53)},
    };
    for (const auto& c : cases) expect_outcome(c.body, c.expected);
}

// For a call with operations of its own, `params` must be an object holding `op` or an array
// starting with it. A null gives a type error, while an empty object or array is reported as a
// missing `op`.
TEST(Request, SubCallEnvelope) {
    // Extra data is treated differently by form: an unknown key beside `op` is ignored, but an
    // extra array element is refused, since `status` expects 0 elements after its name. In the
    // held case, position 1 selects `check_path`; the same number read directly is refused at
    // column 52.
    const std::vector<Case> cases = {
        {R"({"id":1,"call":{"method":"security"}})", at("missing field `params`", 36)},
        {R"({"id":1,"call":{"method":"security","params":null}})",
         at("invalid type: null, expected internally tagged enum SecurityCall", 49)},
        {R"({"id":1,"call":{"method":"security","params":"status"}})",
         at("invalid type: string \"status\", expected internally tagged enum SecurityCall", 53)},
        {R"({"id":1,"call":{"method":"security","params":{}}})", at("missing field `op`", 47)},
        {R"({"id":1,"call":{"method":"security","params":[]}})", at("missing field `op`", 47)},
        {R"({"id":1,"call":{"method":"security","params":["status"]}})",
         req(1, Call{SecurityCall{SecurityCall::Status{}}})},
        {R"({"id":1,"call":{"method":"security","params":{"op":"status","x":1}}})",
         req(1, Call{SecurityCall{SecurityCall::Status{}}})},
        {R"({"id":1,"call":{"method":"security","params":["status",1]}})",
         at("invalid length 1, expected 0 elements in sequence", 58)},
        // An op given by position: only when the parameters were buffered.
        {R"({"id":1,"call":{"method":"security","params":{"op":1}}})",
         at("invalid type: integer `1`, expected variant identifier", 52)},
        {R"({"id":1,"call":{"params":{"op":1,"path":"C:\\x"},"method":"security"}})",
         req(1, Call{SecurityCall{SecurityCall::CheckPath{"C:\\x"}}})},
        {R"({"id":1,"call":{"params":["check_path","C:\\x"],"method":"security"}})",
         req(1, Call{SecurityCall{SecurityCall::CheckPath{"C:\\x"}}})},
    };
    for (const auto& c : cases) expect_outcome(c.body, c.expected);
}

TEST(Request, NestingBudget) {
    // Held sub-call values are read into buffered values and spend the budget:
    // the request, the call and the parameters are three levels already.
    auto body_with = [](int arrays) {
        // Opening and closing brackets are equal in number, so the text is well formed at each
        // depth and depth alone decides the outcome.
        return R"({"id":1,"call":{"method":"security","params":{"op":"status","x":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}}}";
    };
    // The length of the text before the first bracket. It must repeat the opening used in
    // `body_with`, or the expected column below would be off.
    const std::size_t prefix = std::string(R"({"id":1,"call":{"method":"security","params":{"op":"status","x":)").size();
    // With the three levels already open, 124 arrays reach depth 127, the deepest that is
    // accepted.
    expect_outcome(body_with(124), req(1, Call{SecurityCall{SecurityCall::Status{}}}));
    // One more array makes 128 levels. The refusal is placed at the bracket that goes too far, the
    // 125th, hence the prefix length plus 125.
    expect_outcome(body_with(125), at("recursion limit exceeded", prefix + 125));

    // A skipped value is only checked, however deep.
    const std::string deep = R"({"id":1,"extra":)" + std::string(500, '[') +
                             std::string(500, ']') + R"(,"call":{"method":"ping"}})";
    // The 500 levels are far beyond what a held value may have, yet the request is accepted
    // because `extra` is an unknown key whose value is never built.
    expect_outcome(deep, req(1, ping));
    // Skipping still checks form: with 499 closing brackets for 500 opening ones the text must be
    // refused.
    const std::string broken = R"({"id":1,"extra":)" + std::string(500, '[') +
                               std::string(499, ']') + R"(,"call":{"method":"ping"}})";
    // Only the fact of a refusal is checked here, as an outcome holding a string, without fixing
    // its wording or column.
    EXPECT_TRUE(std::holds_alternative<std::string>(testing::outcome_of(broken)));
}

// Looks method names up directly, without a request around them. The number for `history` is
// pinned at 17, so a reordering of the methods that shifts it fails here.
TEST(Request, MethodNames) {
    auto index = call_method_from_str("history");
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, 17u);
    auto bad = call_method_from_str("History");
    ASSERT_FALSE(bad);
    // The message is the one the reader gives for an unknown method but without a line and column,
    // because no document is being read.
    EXPECT_EQ(bad.error().text(),
              std::string("unknown variant `History`, expected ") + std::string(method_list));
}

}  // namespace
}  // namespace vd::ipc
