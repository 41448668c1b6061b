// The call argument of a command read from the interface's arguments: the
// accepted forms and the one text each refusal gives the interface.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vd/desktop/codec.hpp"

namespace vd::desktop {
namespace {

using namespace vd::ipc;

// Runs read_command_call over tables of command names and JSON arguments and compares either the
// Call it builds or the exact error text. Accepted rows pin which spellings lead to the same
// value, refused rows pin the wording, and a last test covers a payload that is bytes instead of
// text. Rows are independent of each other, so a new form needs only a new row.
struct Accepted {
    std::string command;
    // The whole argument object, not just the call: the reader has to find "call" in it, or
    // "action" for advanced_apply.
    std::string args;
    // Compared as a whole, so the variant and every field count, defaults included.
    Call expected;
};

// A call may be an object with its tag at any place, or an array with the tag first and the fields
// after it in order. In the array form ["set",true,false,7] gives Set{true, false, 7}. Unknown
// keys are ignored, both beside the call ("other") and inside it ("zzz").
TEST(CommandCall, ReadsTheFormsTheInterfaceMaySend) {
    // Several rows differ only in how absence is written. For the server's "set", a missing url
    // and a null url both give an empty optional, while "" stays a present, empty string. A
    // missing limit or flag takes its default, as the restore row without its last field shows. An
    // enumeration value may be a plain string or an object with one null member, so {"full":null}
    // equals "full".
    const std::vector<Accepted> cases = {
        {"server", R"({"call":{"op":"check"}})", Call{ServerCall{ServerCall::Check{}}}},
        {"server", R"({"call":{"op":"check","url":"x"}})", Call{ServerCall{ServerCall::Check{}}}},
        {"server", R"({"call":{"url":null,"op":"set"}})", Call{ServerCall{ServerCall::Set{}}}},
        {"server", R"({"call":{"op":"set"}})", Call{ServerCall{ServerCall::Set{}}}},
        {"server", R"({"call":{"op":"set","url":""}})", Call{ServerCall{ServerCall::Set{""}}}},
        {"server", R"({"call":["set",null]})", Call{ServerCall{ServerCall::Set{}}}},
        {"history", R"({"call":["get","abc"]})", Call{HistoryCall{HistoryCall::Get{"abc"}}}},
        {"history", R"({"call":["clear"]})", Call{HistoryCall{HistoryCall::Clear{}}}},
        {"history", R"({"call":{"op":"list","query":{}}})",
         Call{HistoryCall{HistoryCall::List{OpQuery{}}}}},
        {"history", R"({"call":{"op":"list","query":{"text":"x","limit":5}}})",
         Call{HistoryCall{HistoryCall::List{OpQuery{"x", {}, {}, {}, {}, 0, 5}}}}},
        {"advanced_apply", R"({"action":{"action":"set_hibernation","enabled":true}})",
         Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetHibernation{true}}}}},
        {"advanced_apply", R"({"action":["set_power_plan","g"]})",
         Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetPowerPlan{"g"}}}}},
        {"manage", R"({"call":["set",true,false,7]})",
         Call{ManageCall{ManageCall::Set{true, false, 7}}}},
        {"manage", R"({"call":{"op":"set","remote_enabled":true,"auto_clean":true,"auto_days":0}})",
         Call{ManageCall{ManageCall::Set{true, true, 0}}}},
        {"security", R"({"call":{"op":"scan_start","kind":"custom","path":"D:\\Fotos"}})",
         Call{SecurityCall{SecurityCall::ScanStart{ScanKind::custom, "D:\\Fotos"}}}},
        {"security", R"({"call":{"op":"scan_start","kind":{"full":null}}})",
         Call{SecurityCall{SecurityCall::ScanStart{ScanKind::full, std::nullopt}}}},
        {"security", R"({"call":["scan_start","quick",null]})",
         Call{SecurityCall{SecurityCall::ScanStart{ScanKind::quick, std::nullopt}}}},
        {"recover", R"({"call":{"op":"restore","ids":[],"dest":"E:\\"}})",
         Call{RecoverCall{RecoverCall::Restore{{}, "E:\\", false}}}},
        {"recover", R"({"call":{"op":"scan_start","source":{"kind":"disk","target":"1"},"mode":"deep"}})",
         Call{RecoverCall{RecoverCall::ScanStart{Source{SourceKind::disk, "1"}, RecoverMode::deep}}}},
        {"uninstall", R"({"call":["command","{A}",true]})",
         Call{UninstallCall{UninstallCall::Command{"{A}", true}}}},
        {"uninstall", R"({"call":{"op":"command","id":"{A}","quiet":false,"zzz":[1,{}]}})",
         Call{UninstallCall{UninstallCall::Command{"{A}", false}}}},
        {"support", R"({"call":{"op":"remote","id":"t","allow":true,"control":false}})",
         Call{SupportCall{SupportCall::Remote{"t", true, false}}}},
        {"support", R"({"other":1,"call":{"op":"list"}})", Call{SupportCall{SupportCall::List{}}}},
    };
    for (const auto& c : cases) {
        // Every row runs through the same lines, so the trace is what tells a failing row from the
        // others.
        SCOPED_TRACE(c.command + " " + c.args);
        auto call = read_command_call(c.command, c.args);
        // Must be an ASSERT: the next line dereferences the result, which holds no Call after a
        // refusal. It also ends the test at the first refused row.
        ASSERT_TRUE(call) << call.error();
        EXPECT_EQ(*call, c.expected);
    }
}

struct Refused {
    std::string command;
    std::string args;
    // The complete message with its prefix, which names both the argument key and the command.
    std::string text;
};

// The texts are compared in full, so a change of punctuation, quoting or name order fails here. A
// missing key and a null value are kept apart: {} reports a missing required key, while
// {"call":null} gets as far as the call's reader and reports an invalid type.
TEST(CommandCall, RefusesWithTheInterfacesText) {
    // Shared by name because the list is long. The names stand in the order the message gives
    // them, so adding or moving a SecurityCall variant changes this string.
    const std::string security_names =
        "one of `status`, `check_path`, `scan_start`, `scan_cancel`, `quarantine`, "
        "`quarantine_list`, `restore`, `delete_quarantined`, `exclusion_list`, `exclusion_add`, "
        "`exclusion_remove`, `history`, `realtime_set`, `update`";
    // Lengths in the array rows count the elements after the tag: ["set"] has length 0, and
    // ["scan_start","quick",null,1] has length 3 where 2 are expected. Too few elements name the
    // struct variant, too many speak only of a sequence. An empty array reports the missing tag
    // instead of a length. Unknown variants list two names joined by "or" but three or more after
    // "one of", and names are case-sensitive, so "Status" is refused.
    const std::vector<Refused> cases = {
        {"security", R"({})",
         "invalid args `call` for command `security`: command security missing required key call"},
        {"server", R"({"call":null})",
         "invalid args `call` for command `server`: invalid type: null, expected internally "
         "tagged enum ServerCall"},
        {"manage", R"({"call":true})",
         "invalid args `call` for command `manage`: invalid type: boolean `true`, expected "
         "internally tagged enum ManageCall"},
        {"history", R"({"call":{}})", "invalid args `call` for command `history`: missing field `op`"},
        {"advanced_apply", R"({"action":{"action":"set_plan"}})",
         "invalid args `action` for command `advanced_apply`: unknown variant `set_plan`, "
         "expected `set_power_plan` or `set_hibernation`"},
        {"manage", R"({"call":{"op":"reset"}})",
         "invalid args `call` for command `manage`: unknown variant `reset`, expected one of "
         "`get`, `set`, `run_now`"},
        {"manage", R"({"call":{"op":0}})",
         "invalid args `call` for command `manage`: invalid type: integer `0`, expected variant "
         "identifier"},
        {"manage", R"({"call":[1]})",
         "invalid args `call` for command `manage`: invalid type: integer `1`, expected variant "
         "identifier"},
        {"recover", R"({"call":{"op":"status","op":"status"}})",
         "invalid args `call` for command `recover`: duplicate field `op`"},
        {"support", R"({"call":{"op":"create","subject":"s"}})",
         "invalid args `call` for command `support`: missing field `body`"},
        {"support", R"({"call":{"op":"get"}})",
         "invalid args `call` for command `support`: missing field `id`"},
        {"history", R"({"call":["clear",1]})",
         "invalid args `call` for command `history`: invalid length 1, expected 0 elements in "
         "sequence"},
        {"history", R"({"call":[]})", "invalid args `call` for command `history`: missing field `op`"},
        {"history", R"({"call":{"op":"list"}})",
         "invalid args `call` for command `history`: missing field `query`"},
        {"history", R"({"call":{"op":"get","id":5}})",
         "invalid args `call` for command `history`: invalid type: integer `5`, expected a string"},
        {"security", R"({"call":{"op":"Status"}})",
         "invalid args `call` for command `security`: unknown variant `Status`, expected " +
             security_names},
        {"security", R"({"call":{"op":"scan_start","kind":2}})",
         "invalid args `call` for command `security`: invalid type: integer `2`, expected string "
         "or map"},
        {"security", R"({"call":["scan_start","quick"]})",
         "invalid args `call` for command `security`: invalid length 1, expected struct variant "
         "SecurityCall::ScanStart with 2 elements"},
        {"security", R"({"call":["scan_start","quick",null,1]})",
         "invalid args `call` for command `security`: invalid length 3, expected 2 elements in "
         "sequence"},
        {"security", R"({"call":{"op":"realtime_set","enabled":"false"}})",
         "invalid args `call` for command `security`: invalid type: string \"false\", expected a "
         "boolean"},
        {"advanced_apply", R"({"call":{"action":"set_hibernation","enabled":true}})",
         "invalid args `action` for command `advanced_apply`: command advanced_apply missing "
         "required key action"},
        {"server", R"({"call":["set"]})",
         "invalid args `call` for command `server`: invalid length 0, expected struct variant "
         "ServerCall::Set with 1 element"},
        {"server", R"({"call":["set",null,null]})",
         "invalid args `call` for command `server`: invalid length 2, expected 1 element in "
         "sequence"},
        {"manage", R"({"call":{"op":"set","remote_enabled":true,"auto_clean":true,"auto_days":-1}})",
         "invalid args `call` for command `manage`: invalid value: integer `-1`, expected u32"},
        {"manage", R"({"call":["set",true,false,7,1]})",
         "invalid args `call` for command `manage`: invalid length 4, expected 3 elements in "
         "sequence"},
        {"uninstall", R"({"call":["leftovers","a","b"]})",
         "invalid args `call` for command `uninstall`: invalid length 2, expected 1 element in "
         "sequence"},
        {"uninstall", R"({"call":{"op":"leftovers_by_name","name":null}})",
         "invalid args `call` for command `uninstall`: invalid type: null, expected a string"},
        {"uninstall", R"({"call":{"op":"remove","ids":"a"}})",
         "invalid args `call` for command `uninstall`: invalid type: string \"a\", expected a "
         "sequence"},
        {"recover", R"({"call":{"op":"scan_start","source":{"target":"C:"},"mode":"deep"}})",
         "invalid args `call` for command `recover`: missing field `kind`"},
        {"recover", R"({"call":"volumes"})",
         "invalid args `call` for command `recover`: invalid type: string \"volumes\", expected "
         "internally tagged enum RecoverCall"},
        {"server", R"([1,2])",
         "invalid args `call` for command `server`: command server missing required key call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        auto call = read_command_call(c.command, c.args);
        // Stops before error() is asked of a result that holds a Call.
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error(), c.text);
    }
}

// Raw bytes are refused for their kind, not for what they contain, and the message says so instead
// of reporting a JSON fault.
TEST(CommandCall, ARawPayloadIsRefusedBeforeAnythingIsRead) {
    // These bytes spell {}, which as text would be refused for the missing key. The different
    // message below shows that they were not parsed.
    const std::array<std::byte, 2> bytes{std::byte{'{'}, std::byte{'}'}};
    auto call = read_command_call("recover", bytes);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(),
              "invalid args `call` for command `recover`: command recover expected a value for "
              "key call but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace vd::desktop
