// One decoding table per sub-call type: accepted forms, defaults, wrong types,
// unknown operations, missing and repeated fields and out-of-range integers.
//
// Every case is read twice where both make sense: with the method before the
// parameters (the op comes from the text) and after them (the parameters are
// buffered first, so an op may also be a position). Errors that surface while
// held values are interpreted land after the call object in both forms.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "codec_cases.hpp"

namespace vd::ipc {
namespace {

using testing::at;
using testing::expect_outcome;
using testing::req;

// Where an error is placed, relative to the body built around the parameters.
struct Anchor {
    // call_end is the closing brace of the call object, params_end the last byte of the
    // parameters, and in_params a byte inside them. The constants below reuse these names so that
    // table rows stay short.
    enum Kind { call_end, params_end, in_params } kind = call_end;
    // Counts bytes up to and including the last one read, so it is also the 1-based column within
    // the parameters. For {"op":true} the error comes after the e of true: 6 bytes of {"op": and 4
    // of the word make 10.
    std::size_t offset = 0;  // in_params: bytes of the parameters read
};
constexpr Anchor call_end{Anchor::call_end};
constexpr Anchor params_end{Anchor::params_end};
// The offset counts from the start of the parameters and not of the body, so one row fits a method
// name of any length.
constexpr Anchor in_params(std::size_t n) { return {Anchor::in_params, n}; }

// The single forms are for input whose meaning depends on the order. {"op":13} is refused when
// read from text but selects the operation at index 13 when buffered, so it needs one row for each
// form with a different outcome.
enum class Form { both, text_only, buffered_only };

// The message is the same in both forms and only the position may differ, so each form has an
// anchor of its own.
struct Refusal {
    std::string message;
    Anchor text = call_end;      // method first
    // The tables below leave this at its default: buffered parameters are interpreted only once
    // the call has been read to its end, so each of their errors lands on the closing brace of the
    // call.
    Anchor buffered = call_end;  // parameters first
};

// One row of a table: the parameters as raw JSON text, then either the call they decode to or the
// refusal they cause.
struct Case {
    std::string params;
    std::variant<Call, Refusal> expected;
    Form form = Form::both;
};

// Builds two bodies from each row, one for each order of method and parameters, and checks the
// ones that the row's form allows. Both hold the same characters in another order, so they are
// equally long and their call_end columns agree. The parameters are pasted in unescaped and must
// therefore be JSON on their own, quotes included.
void run(std::string_view method, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const std::string m(method);
        const std::string text_prefix = R"({"id":1,"call":{"method":")" + m + R"(","params":)";
        // This prefix is 37 bytes plus the method name, 45 for security. With parameters {} the
        // body is 45 + 2 + 2 = 49 bytes, so params_end is column 47 and call_end is column 48.
        const std::string text_body = text_prefix + c.params + "}}";
        const std::string buffered_body =
            R"({"id":1,"call":{"params":)" + c.params + R"(,"method":")" + m + R"("}})";

        // Checks one body. The prefix is the number of bytes before the parameters, which turns an
        // anchor relative to them into a column of the whole body; text selects which of the two
        // anchors applies.
        auto expect = [&](const std::string& body, std::size_t prefix, bool text) {
            // An accepted row has no position to check. Both orders must give the same request
            // with id 1, so the order of the members cannot change the meaning.
            if (auto* call = std::get_if<Call>(&c.expected)) {
                expect_outcome(body, req(1, *call));
                return;
            }
            const auto& refusal = std::get<Refusal>(c.expected);
            const Anchor a = text ? refusal.text : refusal.buffered;
            // Columns start at 1 and the body ends in two braces: the outer one is at column
            // body.size() and the call's is one before it. This is the default, which the two
            // lines below replace for the other anchors.
            std::size_t column = body.size() - 1;  // the call's closing brace
            if (a.kind == Anchor::params_end) column = prefix + c.params.size();
            // For {"op":true} sent to security, offset 10 gives column 45 + 10 = 55.
            if (a.kind == Anchor::in_params) column = prefix + a.offset;
            expect_outcome(body, at(refusal.message, column));
        };
        // Form::both passes this test and the next one, so such a row is checked twice; each of
        // the other forms is stopped by exactly one of them.
        if (c.form != Form::buffered_only) expect(text_body, text_prefix.size(), true);
        // The method name comes after the parameters here, so the prefix is 25 bytes for each
        // method.
        if (c.form != Form::text_only)
            expect(buffered_body, std::string(R"({"id":1,"call":{"params":)").size(), false);
    }
}

// Lets a row name only the anchors that differ from the default. One anchor given after the
// message applies to the text form, and the buffered form stays at call_end.
Refusal refused(std::string message, Anchor text = call_end, Anchor buffered = call_end) {
    return Refusal{std::move(message), text, buffered};
}

// The order is part of what is tested: a buffered op may be an index into this list, where status
// is 0 and update is 13. An operation inserted in the middle shifts each index after it and
// changes the rows that use numbers.
constexpr std::string_view security_ops =
    "one of `status`, `check_path`, `scan_start`, `scan_cancel`, `quarantine`, "
    "`quarantine_list`, `restore`, `delete_quarantined`, `exclusion_list`, `exclusion_add`, "
    "`exclusion_remove`, `history`, `realtime_set`, `update`";
// Eleven names, index 0 to 10. The rows use 3 for bin_restore and 11 as the first index that is
// refused, so both depend on this order.
constexpr std::string_view recover_ops =
    "one of `volumes`, `disks`, `bin_list`, `bin_restore`, `scan_start`, `status`, `cancel`, "
    "`results`, `partition_list`, `restore`, `preview`";

// Each helper wraps one alternative in its sub-call type and that in a Call, so a row compares the
// whole decoded value, including which method it belongs to.
Call sec(auto v) { return Call{SecurityCall{std::move(v)}}; }
Call rec(auto v) { return Call{RecoverCall{std::move(v)}}; }
Call hist(auto v) { return Call{HistoryCall{std::move(v)}}; }
Call srv(auto v) { return Call{ServerCall{std::move(v)}}; }
Call mng(auto v) { return Call{ManageCall{std::move(v)}}; }
Call sup(auto v) { return Call{SupportCall{std::move(v)}}; }
Call uni(auto v) { return Call{UninstallCall{std::move(v)}}; }
// One layer more than the others: the action is not the parameters themselves but a field inside
// them, so it sits in an AdvancedAction within AdvancedApply.
Call adv(auto v) { return Call{Call::AdvancedApply{AdvancedAction{std::move(v)}}}; }

using S = SecurityCall;
using R = RecoverCall;

// Covers the rules that the other sub-calls share. An object finds its fields by name, in any
// order, ignores names it does not know and refuses a known one given twice. An array takes the op
// first and then the fields by position. Op names are case-sensitive, so Status is refused. An
// operation without fields ignores extra members of an object, but refuses extra elements of an
// array.
TEST(SubCall, SecurityCall) {
    // The lengths in array errors leave out the op: ["check_path"] has length 0 and
    // ["check_path","a","b"] length 2. An optional field may be absent from an object but must
    // hold its place in an array, so ["scan_start","custom",null] is accepted and
    // ["scan_start","custom"] is refused with length 1. Errors in the op land where it is read, a
    // missing op lands at the end of the parameters, and errors in the fields land after the call.
    run("security",
        {
            {R"({"op":"status"})", sec(S::Status{})},
            {R"({"op":"status","x":[1,{"y":null}]})", sec(S::Status{})},
            {R"(["status"])", sec(S::Status{})},
            {R"({"op":"scan_cancel"})", sec(S::ScanCancel{})},
            {R"({"op":"quarantine_list"})", sec(S::QuarantineList{})},
            {R"({"op":"exclusion_list"})", sec(S::ExclusionList{})},
            {R"({"op":"history"})", sec(S::History{})},
            {R"({"op":"update"})", sec(S::Update{})},
            {R"({"x":1,"op":"check_path","path":"C:\\Users"})", sec(S::CheckPath{"C:\\Users"})},
            {R"(["check_path",""])", sec(S::CheckPath{""})},
            {R"({"op":"scan_start","kind":"custom"})", sec(S::ScanStart{ScanKind::custom, {}})},
            {R"({"op":"scan_start","kind":"quick","path":null})",
             sec(S::ScanStart{ScanKind::quick, {}})},
            {R"({"op":"scan_start","kind":{"full":{}},"path":"C:\\"})",
             sec(S::ScanStart{ScanKind::full, "C:\\"})},
            {R"(["scan_start","custom",null])", sec(S::ScanStart{ScanKind::custom, {}})},
            {R"({"op":"quarantine","ids":[]})", sec(S::Quarantine{})},
            {R"({"op":"quarantine","ids":["d1","d2"]})", sec(S::Quarantine{{"d1", "d2"}})},
            {R"({"op":"restore","id":"q1"})", sec(S::Restore{"q1"})},
            {R"({"op":"delete_quarantined","id":"q1"})", sec(S::DeleteQuarantined{"q1"})},
            {R"({"op":"exclusion_add","path":"D:\\"})", sec(S::ExclusionAdd{"D:\\"})},
            {R"({"op":"exclusion_remove","path":"D:\\"})", sec(S::ExclusionRemove{"D:\\"})},
            {R"({"op":"realtime_set","enabled":true})", sec(S::RealtimeSet{true})},
            {R"(["realtime_set",false])", sec(S::RealtimeSet{false})},
            // Positions: only from buffered parameters.
            {R"({"op":13})", sec(S::Update{}), Form::buffered_only},
            {R"([1,"C:\\"])", sec(S::CheckPath{"C:\\"}), Form::buffered_only},
            {R"({"op":13})", refused("invalid type: integer `13`, expected variant identifier",
                                     in_params(8)),
             Form::text_only},
            {R"({"op":14})",
             refused("invalid value: integer `14`, expected variant index 0 <= i < 14"),
             Form::buffered_only},
            {R"({"op":-1})", refused("invalid type: integer `-1`, expected variant identifier"),
             Form::buffered_only},
            {R"({"op":true})",
             refused("invalid type: boolean `true`, expected variant identifier", in_params(10))},
            {R"({"op":"Status"})",
             refused("unknown variant `Status`, expected " + std::string(security_ops),
                     in_params(14))},
            {R"({"op":"status","op":"status"})",
             refused("duplicate field `op`", in_params(19))},
            {R"({})", refused("missing field `op`", params_end)},
            {R"({"path":"C:\\"})", refused("missing field `op`", params_end)},
            {R"([])", refused("missing field `op`", params_end)},
            {R"("status")",
             refused("invalid type: string \"status\", expected internally tagged enum SecurityCall",
                     params_end)},
            {R"(5)", refused("invalid type: integer `5`, expected internally tagged enum SecurityCall",
                             params_end)},
            {R"(["status",1])", refused("invalid length 1, expected 0 elements in sequence")},
            {R"({"op":"check_path"})", refused("missing field `path`")},
            {R"({"op":"check_path","path":null})",
             refused("invalid type: null, expected a string")},
            {R"({"op":"check_path","path":"a","path":"b"})", refused("duplicate field `path`")},
            {R"(["check_path"])",
             refused("invalid length 0, expected struct variant SecurityCall::CheckPath with 1 element")},
            {R"(["check_path","a","b"])",
             refused("invalid length 2, expected 1 element in sequence")},
            {R"({"op":"scan_start"})", refused("missing field `kind`")},
            {R"({"op":"scan_start","kind":1})",
             refused("invalid type: integer `1`, expected string or map")},
            {R"({"op":"scan_start","kind":"fast"})",
             refused("unknown variant `fast`, expected one of `quick`, `full`, `custom`")},
            {R"({"op":"scan_start","kind":{}})",
             refused("invalid value: map, expected map with a single key")},
            {R"({"op":"scan_start","kind":{"full":0}})",
             refused("invalid type: integer `0`, expected unit")},
            {R"(["scan_start","custom"])",
             refused("invalid length 1, expected struct variant SecurityCall::ScanStart with 2 elements")},
            {R"({"op":"quarantine"})", refused("missing field `ids`")},
            {R"({"op":"quarantine","ids":"d1"})",
             refused("invalid type: string \"d1\", expected a sequence")},
            {R"({"op":"quarantine","ids":["d1",2]})",
             refused("invalid type: integer `2`, expected a string")},
            {R"({"op":"realtime_set","enabled":null})",
             refused("invalid type: null, expected a boolean")},
            {R"({"op":"realtime_set","enabled":"true"})",
             refused("invalid type: string \"true\", expected a boolean")},
        });
}

// Adds a nested structure, fields with defaults and the limits of u32. A field with a default may
// be left out of an object and off the end of an array, but null does not stand for the default:
// allow_same_drive set to null is refused as not being a boolean. A nullable field such as query
// is the other way round in arrays: null is accepted there, but leaving it off is not.
TEST(SubCall, RecoverCall) {
    // What a source decodes to when only kind and target are sent: the other three fields take 0,
    // false and 0. The row that spells the source as an object without them compares against this
    // value.
    const Source c_drive{SourceKind::volume, "C", 0, false, 0};
    // For bin_restore, 3 elements after the op are accepted because the fourth has a default, 2
    // are too few and 5 too many. A source follows the same rule with kind and target required:
    // ["disk","0"] decodes, ["disk"] does not, and a sixth element is refused. For u32, 4294967295
    // is accepted and 4294967296 and -1 are not; 5e1 is refused as floating point although its
    // value is whole. A mode may be a string or an object with exactly one key whose value is null
    // or {}.
    run("recover",
        {
            {R"({"op":"volumes"})", rec(R::Volumes{})},
            {R"({"op":"disks","extra":1})", rec(R::Disks{})},
            {R"({"op":"status"})", rec(R::Status{})},
            {R"({"op":"cancel"})", rec(R::Cancel{})},
            {R"(["partition_list"])", rec(R::PartitionList{})},
            {R"({"volume":"C","op":"bin_list"})", rec(R::BinList{"C"})},
            {R"(["bin_list","C"])", rec(R::BinList{"C"})},
            {R"({"op":"bin_restore","volume":"C","ids":[],"dest":"D:\\r"})",
             rec(R::BinRestore{"C", {}, "D:\\r", false})},
            {R"({"op":"bin_restore","volume":"C","ids":["$R1"],"dest":"D:\\r","allow_same_drive":true})",
             rec(R::BinRestore{"C", {"$R1"}, "D:\\r", true})},
            {R"(["bin_restore","C",["$R1"],"D:\\r"])",
             rec(R::BinRestore{"C", {"$R1"}, "D:\\r", false})},
            {R"({"op":"scan_start","source":{"kind":"volume","target":"C"},"mode":"deleted"})",
             rec(R::ScanStart{c_drive, RecoverMode::deleted})},
            {R"({"op":"scan_start","source":["disk","0"],"mode":{"deep":null}})",
             rec(R::ScanStart{{SourceKind::disk, "0", 0, false, 0}, RecoverMode::deep})},
            {R"({"op":"scan_start","mode":{"deep":{}},"source":["image","D:\\x.img",1048576,true,4096]})",
             rec(R::ScanStart{{SourceKind::image, "D:\\x.img", 1048576, true, 4096},
                              RecoverMode::deep})},
            {R"({"op":"scan_start","source":{"kind":{"disk":null},"target":"1","size":512},"mode":"partitions"})",
             rec(R::ScanStart{{SourceKind::disk, "1", 0, false, 512}, RecoverMode::partitions})},
            {R"({"op":"results","offset":0,"limit":50})", rec(R::Results{0, 50, {}})},
            {R"({"op":"results","offset":0,"limit":50,"query":null})", rec(R::Results{0, 50, {}})},
            {R"({"op":"results","offset":4294967295,"limit":0,"query":"jpg"})",
             rec(R::Results{4294967295u, 0, "jpg"})},
            {R"(["results",0,50,null])", rec(R::Results{0, 50, {}})},
            {R"(["restore",["a"],"D:\\r"])", rec(R::Restore{{"a"}, "D:\\r", false})},
            {R"({"op":"restore","ids":["a"],"dest":"D:\\r","allow_same_drive":true})",
             rec(R::Restore{{"a"}, "D:\\r", true})},
            {R"({"op":"preview","id":"mft-5"})", rec(R::Preview{"mft-5"})},
            {R"({"op":3,"volume":"C","ids":["a"],"dest":"D:\\r"})",
             rec(R::BinRestore{"C", {"a"}, "D:\\r", false}), Form::buffered_only},
            {R"({"op":3,"volume":"C","ids":["a"],"dest":"D:\\r"})",
             refused("invalid type: integer `3`, expected variant identifier", in_params(7)),
             Form::text_only},
            {R"({"op":11})",
             refused("invalid value: integer `11`, expected variant index 0 <= i < 11"),
             Form::buffered_only},
            {R"({"op":"volume"})",
             refused("unknown variant `volume`, expected " + std::string(recover_ops),
                     in_params(14))},
            {R"(null)",
             refused("invalid type: null, expected internally tagged enum RecoverCall", params_end)},
            {R"(["bin_list"])",
             refused("invalid length 0, expected struct variant RecoverCall::BinList with 1 element")},
            {R"(["bin_list","C","D"])", refused("invalid length 2, expected 1 element in sequence")},
            {R"({"op":"bin_restore","volume":"C","ids":[],"dest":"D:\\r","allow_same_drive":null})",
             refused("invalid type: null, expected a boolean")},
            {R"({"op":"bin_restore","volume":"C","ids":[]})", refused("missing field `dest`")},
            {R"(["bin_restore","C",[]])",
             refused("invalid length 2, expected struct variant RecoverCall::BinRestore with 4 elements")},
            {R"(["bin_restore","C",[],"D:\\",false,1])",
             refused("invalid length 5, expected 4 elements in sequence")},
            {R"({"op":"results","offset":-1,"limit":50})",
             refused("invalid value: integer `-1`, expected u32")},
            {R"({"op":"results","offset":4294967296,"limit":50})",
             refused("invalid value: integer `4294967296`, expected u32")},
            {R"({"op":"results","offset":0,"limit":5e1})",
             refused("invalid type: floating point `50.0`, expected u32")},
            {R"({"op":"results","offset":0})", refused("missing field `limit`")},
            {R"(["results",0,50])",
             refused("invalid length 2, expected struct variant RecoverCall::Results with 3 elements")},
            {R"({"op":"results","offset":0,"limit":1,"query":7})",
             refused("invalid type: integer `7`, expected a string")},
            {R"({"op":"scan_start","source":{"kind":"volume","target":"C"},"mode":1})",
             refused("invalid type: integer `1`, expected string or map")},
            {R"({"op":"scan_start","source":{"kind":"volume","target":"C"},"mode":"Deep"})",
             refused("unknown variant `Deep`, expected one of `deleted`, `deep`, `partitions`")},
            {R"({"op":"scan_start","source":{"kind":"volume","target":"C"},"mode":{"deep":null,"x":null}})",
             refused("invalid value: map, expected map with a single key")},
            {R"({"op":"scan_start","source":{"kind":"volume","target":"C"}})",
             refused("missing field `mode`")},
            {R"({"op":"scan_start","source":["disk"],"mode":"deep"})",
             refused("invalid length 1, expected struct Source with 5 elements")},
            {R"({"op":"scan_start","source":["disk","0",0,false,0,1],"mode":"deep"})",
             refused("invalid length 6, expected 5 elements in sequence")},
            {R"({"op":"scan_start","source":{"target":"C"},"mode":"deep"})",
             refused("missing field `kind`")},
            {R"({"op":"scan_start","source":{},"mode":"deep"})", refused("missing field `kind`")},
            {R"({"op":"scan_start","source":{"kind":"volume"},"mode":"deep"})",
             refused("missing field `target`")},
            {R"({"op":"scan_start","source":{"kind":"partition","target":"C"},"mode":"deep"})",
             refused("unknown variant `partition`, expected one of `volume`, `image`, `disk`")},
            {R"({"op":"scan_start","source":{"kind":0,"target":"C"},"mode":"deep"})",
             refused("invalid type: integer `0`, expected string or map")},
            {R"({"op":"scan_start","source":{"kind":"volume","target":"C","offset":null},"mode":"deep"})",
             refused("invalid type: null, expected u64")},
            {R"({"op":"scan_start","source":{"kind":"volume","target":"C","offset":-5},"mode":"deep"})",
             refused("invalid value: integer `-5`, expected u64")},
            {R"({"op":"scan_start","source":"C","mode":"deep"})",
             refused("invalid type: string \"C\", expected struct Source")},
            {R"({"op":"preview"})", refused("missing field `id`")},
        });
}

// Concentrates on the query object, where nullable fields and fields with defaults meet. The first
// five may be null or absent; offset and limit may be absent but not null. An empty query is valid
// and equals a default-constructed one, yet the query itself is required.
TEST(SubCall, HistoryCall) {
    // The expected values start from a default OpQuery and set one field, so the rows also check
    // that the untouched fields decode to the type's own defaults.
    OpQuery section_clean;
    section_clean.section = "clean";
    // Filled by position, so the order has to match the struct: text, section, status, from, to,
    // offset, limit. The last two hold the largest u32, which must be accepted.
    OpQuery full{"x", "clean", "failed", 1, 2, 4294967295u, 4294967295u};
    OpQuery offset_only;
    offset_only.offset = 10;
    OpQuery limit_zero;
    // A zero that was sent has to arrive as zero; the decoder does not treat it as absent or put a
    // minimum in its place.
    limit_zero.limit = 0;
    // As an array the query needs its first five elements, nulls included. Five decode with offset
    // and limit at their defaults, six also set offset (the row with 10), four are refused as too
    // short and eight as too long. A negative from is refused against u64, while offset and limit
    // are refused against u32. Errors inside the query still land at the end of the call, because
    // the fields are held and interpreted after the op is known.
    run("history",
        {
            {R"({"op":"list","query":{}})", hist(HistoryCall::List{})},
            {R"({"op":"list","query":{"text":null,"from":null}})", hist(HistoryCall::List{})},
            {R"({"op":"list","query":{"limit":0}})", hist(HistoryCall::List{limit_zero})},
            {R"({"op":"list","query":{"text":"x","section":"clean","status":"failed","from":1,"to":2,"offset":4294967295,"limit":4294967295}})",
             hist(HistoryCall::List{full})},
            {R"({"op":"list","query":[null,"clean",null,null,null]})",
             hist(HistoryCall::List{section_clean})},
            {R"({"op":"list","query":[null,null,null,null,null,10]})",
             hist(HistoryCall::List{offset_only})},
            {R"(["list",{}])", hist(HistoryCall::List{})},
            {R"({"op":"get","id":"1766-ab"})", hist(HistoryCall::Get{"1766-ab"})},
            {R"({"op":"get","id":"a","other":[1]})", hist(HistoryCall::Get{"a"})},
            {R"({"op":"clear","x":1})", hist(HistoryCall::Clear{})},
            {R"({"op":2})", hist(HistoryCall::Clear{}), Form::buffered_only},
            {R"({"op":"list"})", refused("missing field `query`")},
            {R"(["list"])",
             refused("invalid length 0, expected struct variant HistoryCall::List with 1 element")},
            {R"({"op":"list","query":{"limit":null}})",
             refused("invalid type: null, expected u32")},
            {R"({"op":"list","query":{"offset":null}})",
             refused("invalid type: null, expected u32")},
            {R"({"op":"list","query":{"limit":4294967296}})",
             refused("invalid value: integer `4294967296`, expected u32")},
            {R"({"op":"list","query":{"offset":-1}})",
             refused("invalid value: integer `-1`, expected u32")},
            {R"({"op":"list","query":{"limit":1.5}})",
             refused("invalid type: floating point `1.5`, expected u32")},
            {R"({"op":"list","query":{"limit":"5"}})",
             refused("invalid type: string \"5\", expected u32")},
            {R"({"op":"list","query":{"from":-1}})",
             refused("invalid value: integer `-1`, expected u64")},
            {R"({"op":"list","query":{"section":"a","section":"b"}})",
             refused("duplicate field `section`")},
            {R"({"op":"list","query":[null,null,null,null]})",
             refused("invalid length 4, expected struct OpQuery with 7 elements")},
            {R"({"op":"list","query":[null,null,null,null,null,0,50,1]})",
             refused("invalid length 8, expected 7 elements in sequence")},
            {R"({"op":"list","query":"clean"})",
             refused("invalid type: string \"clean\", expected struct OpQuery")},
            {R"({"op":"Get","id":"a"})",
             refused("unknown variant `Get`, expected one of `list`, `get`, `clear`", in_params(11))},
            {R"({"op":"get","id":"a","id":"b"})", refused("duplicate field `id`")},
            {R"({"op":"get"})", refused("missing field `id`")},
            {R"(["clear",1])", refused("invalid length 1, expected 0 elements in sequence")},
            {R"({"op":3})", refused("invalid value: integer `3`, expected variant index 0 <= i < 3"),
             Form::buffered_only},
        });
}

// With two operations the message reads "expected `check` or `set`", while three or more give
// "expected one of" and a list. The wording depends on the count, so a third operation would
// change the text of the refusal here.
TEST(SubCall, ServerCall) {
    // A url that is absent and one that is null both decode to an empty Set. The array form still
    // wants the element: ["set",null] is accepted and ["set"] is refused. A url of two blanks
    // comes through unchanged, so decoding neither trims nor judges the text.
    run("server",
        {
            {R"({"op":"check"})", srv(ServerCall::Check{})},
            {R"({"op":"set"})", srv(ServerCall::Set{})},
            {R"({"op":"set","url":null})", srv(ServerCall::Set{})},
            {R"({"op":"set","url":"https://veldrin.example"})",
             srv(ServerCall::Set{"https://veldrin.example"})},
            {R"(["set",null])", srv(ServerCall::Set{})},
            {R"({"op":1,"url":"  "})", srv(ServerCall::Set{"  "}), Form::buffered_only},
            {R"({"op":"set","url":5})", refused("invalid type: integer `5`, expected a string")},
            {R"(["set"])",
             refused("invalid length 0, expected struct variant ServerCall::Set with 1 element")},
            {R"({"op":"sett"})",
             refused("unknown variant `sett`, expected `check` or `set`", in_params(12))},
            {R"({"op":2})", refused("invalid value: integer `2`, expected variant index 0 <= i < 2"),
             Form::buffered_only},
        });
}

// The three fields of set are all required and have no defaults, so leaving out auto_days is an
// error and not a zero. In an object their order is free; in an array it is remote_enabled,
// auto_clean, auto_days.
TEST(SubCall, ManageCall) {
    // Decoding checks the type and the u32 range only: 0 and 4000 days both pass, and 4294967296
    // is the first value that does not fit. Numbers are not taken for booleans, so remote_enabled
    // set to 1 is refused.
    run("manage",
        {
            {R"({"op":"get"})", mng(ManageCall::Get{})},
            {R"({"op":"run_now"})", mng(ManageCall::RunNow{})},
            {R"({"op":"set","remote_enabled":true,"auto_clean":false,"auto_days":0})",
             mng(ManageCall::Set{true, false, 0})},
            {R"({"op":"set","auto_days":4000,"remote_enabled":false,"auto_clean":true})",
             mng(ManageCall::Set{false, true, 4000})},
            {R"(["set",true,true,7])", mng(ManageCall::Set{true, true, 7})},
            {R"({"op":2})", mng(ManageCall::RunNow{}), Form::buffered_only},
            {R"({"op":"set","remote_enabled":true,"auto_clean":false})",
             refused("missing field `auto_days`")},
            {R"({"op":"set","remote_enabled":1,"auto_clean":false,"auto_days":1})",
             refused("invalid type: integer `1`, expected a boolean")},
            {R"({"op":"set","remote_enabled":true,"auto_clean":false,"auto_days":4294967296})",
             refused("invalid value: integer `4294967296`, expected u32")},
            {R"(["set",true,false])",
             refused("invalid length 2, expected struct variant ManageCall::Set with 3 elements")},
            {R"({"op":"runnow"})",
             refused("unknown variant `runnow`, expected one of `get`, `set`, `run_now`",
                     in_params(14))},
            {R"({"op":3})", refused("invalid value: integer `3`, expected variant index 0 <= i < 3"),
             Form::buffered_only},
        });
}

// When several fields are absent, the first in declaration order is named: a remote without id and
// control reports id. An empty body counts as present and is kept as an empty string, so only its
// absence is refused.
TEST(SubCall, SupportCall) {
    // Operation 4 appears twice with the same parameters: buffered it is the index of remote, and
    // from text it is refused at byte 7, right after the digit. Index 5 is one past the last
    // operation. The array form of remote needs 3 elements after the op, so ["remote","T-42",true]
    // is refused with length 2.
    run("support",
        {
            {R"({"op":"list"})", sup(SupportCall::List{})},
            {R"({"op":"get","id":"T-42"})", sup(SupportCall::Get{"T-42"})},
            {R"({"op":"create","subject":"Pantalla","body":"No enciende."})",
             sup(SupportCall::Create{"Pantalla", "No enciende."})},
            {R"({"op":"reply","id":"T-42","body":""})", sup(SupportCall::Reply{"T-42", ""})},
            {R"({"op":"remote","id":"T-42","allow":true,"control":false})",
             sup(SupportCall::Remote{"T-42", true, false})},
            {R"(["remote","T-42",true,true])", sup(SupportCall::Remote{"T-42", true, true})},
            {R"({"op":4,"id":"T","allow":false,"control":false})",
             sup(SupportCall::Remote{"T", false, false}), Form::buffered_only},
            {R"({"op":4,"id":"T","allow":false,"control":false})",
             refused("invalid type: integer `4`, expected variant identifier", in_params(7)),
             Form::text_only},
            {R"({"op":5})", refused("invalid value: integer `5`, expected variant index 0 <= i < 5"),
             Form::buffered_only},
            {R"({"op":"remote","allow":true})", refused("missing field `id`")},
            {R"(["remote","T-42",true])",
             refused("invalid length 2, expected struct variant SupportCall::Remote with 3 elements")},
            {R"({"op":"create","subject":"a"})", refused("missing field `body`")},
            {R"(["create","a"])",
             refused("invalid length 1, expected struct variant SupportCall::Create with 2 elements")},
            {R"({"op":"reply","id":1,"body":"x"})",
             refused("invalid type: integer `1`, expected a string")},
            {R"({"op":"open"})",
             refused("unknown variant `open`, expected one of `list`, `get`, `create`, `reply`, `remote`",
                     in_params(12))},
        });
}

// Checks that the op may come last even in the text form: the members before it are held until the
// op says which operation they belong to. An empty list of ids is a valid remove and equals a
// default-constructed one, but a bare string is not taken for a list of one.
TEST(SubCall, UninstallCall) {
    // The sub-call has the same name as its method, but uninstall is not one of its operations;
    // that refusal lands at byte 17, after 6 bytes of {"op": and the 11 of the quoted word.
    run("uninstall",
        {
            {R"({"op":"list"})", uni(UninstallCall::List{})},
            {R"({"op":"command","id":"app","quiet":true})", uni(UninstallCall::Command{"app", true})},
            {R"({"quiet":false,"id":"app","op":"command"})",
             uni(UninstallCall::Command{"app", false})},
            {R"({"op":"leftovers","id":"app"})", uni(UninstallCall::Leftovers{"app"})},
            {R"({"op":"leftovers_by_name","name":"Foo Reader"})",
             uni(UninstallCall::LeftoversByName{"Foo Reader"})},
            {R"({"op":"remove","ids":[]})", uni(UninstallCall::Remove{})},
            {R"(["remove",["l1","l2"]])", uni(UninstallCall::Remove{{"l1", "l2"}})},
            {R"({"op":"remove","ids":"l1"})",
             refused("invalid type: string \"l1\", expected a sequence")},
            {R"({"op":"command","id":"app"})", refused("missing field `quiet`")},
            {R"({"op":"command","quiet":true})", refused("missing field `id`")},
            {R"(["leftovers_by_name"])",
             refused("invalid length 0, expected struct variant UninstallCall::LeftoversByName with 1 element")},
            {R"({"op":"uninstall"})",
             refused("unknown variant `uninstall`, expected one of `list`, `command`, `leftovers`, "
                     "`leftovers_by_name`, `remove`",
                     in_params(17))},
        });
}

// The tag and the field that holds it are both called action, one inside the other, so
// {"action":{}} has the outer one and lacks the inner one.
TEST(SubCall, AdvancedAction) {
    // The action is a field of the parameters: its own tag errors land after
    // its object, errors of its fields after the parameters.
    run("advanced_apply",
        {
            {R"({"action":{"action":"set_power_plan","guid":"381b4222"}})",
             adv(AdvancedAction::SetPowerPlan{"381b4222"})},
            {R"({"action":{"guid":"","action":"set_power_plan"}})",
             adv(AdvancedAction::SetPowerPlan{""})},
            {R"({"action":{"action":"set_hibernation","enabled":false}})",
             adv(AdvancedAction::SetHibernation{false})},
            {R"({"action":["set_hibernation",true]})", adv(AdvancedAction::SetHibernation{true})},
            {R"({"action":{"action":1,"enabled":true}})", adv(AdvancedAction::SetHibernation{true}),
             Form::buffered_only},
            {R"({"action":{"action":"set_power_plan"}})",
             refused("missing field `guid`", params_end)},
            {R"({"action":{"action":"set_hibernation","enabled":"no"}})",
             refused("invalid type: string \"no\", expected a boolean", params_end)},
            {R"({"action":{"action":"hibernate"}})",
             refused("unknown variant `hibernate`, expected `set_power_plan` or `set_hibernation`",
                     in_params(31))},
            {R"({"action":{}})", refused("missing field `action`", in_params(12))},
            {R"({"action":null})",
             refused("invalid type: null, expected internally tagged enum AdvancedAction",
                     in_params(14))},
            {R"({"action":{"action":2}})",
             refused("invalid value: integer `2`, expected variant index 0 <= i < 2"),
             Form::buffered_only},
        });
}

// Checks the way back, from a decoded value to its wire name. The payloads are default-constructed
// because the name depends only on which alternative is held, not on its contents.
TEST(SubCall, OpNames) {
    // Names of several words are spelled with underscores, exactly as the tables above send them
    // in op, so a name obtained here can be put into a request again.
    EXPECT_EQ(op_name(SecurityCall{SecurityCall::DeleteQuarantined{}}), "delete_quarantined");
    EXPECT_EQ(op_name(RecoverCall{RecoverCall::PartitionList{}}), "partition_list");
    EXPECT_EQ(op_name(UninstallCall{UninstallCall::LeftoversByName{}}), "leftovers_by_name");
    EXPECT_EQ(op_name(SupportCall{SupportCall::Remote{}}), "remote");
    EXPECT_EQ(op_name(ManageCall{ManageCall::RunNow{}}), "run_now");
    EXPECT_EQ(op_name(HistoryCall{HistoryCall::Clear{}}), "clear");
    EXPECT_EQ(op_name(ServerCall{ServerCall::Set{}}), "set");
    // The action has a name function of its own, in line with its tag being action and not op.
    EXPECT_EQ(action_name(AdvancedAction{AdvancedAction::SetHibernation{}}), "set_hibernation");
    // Plain enumerations go through wire_name, which gives the string form that the tables accept
    // for kind and mode.
    EXPECT_EQ(wire_name(ScanKind::custom), "custom");
    EXPECT_EQ(wire_name(RecoverMode::partitions), "partitions");
    EXPECT_EQ(wire_name(SourceKind::image), "image");
}

}  // namespace
}  // namespace vd::ipc
