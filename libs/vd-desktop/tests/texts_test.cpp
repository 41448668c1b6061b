// The texts the interface receives: results written from the records, and the
// diagnostic line of an unexpected reply.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "samples.hpp"
#include "vd/desktop/codec.hpp"

namespace vd::desktop {
namespace {

using namespace vd::ipc;

// The whole rendered string must equal text, so field order, spacing, quoting and closing brackets
// all count as part of the format.
struct DebugCase {
    Reply reply;
    std::string text;
};

// Expected texts that hold quotes or backslashes are mostly raw literals, so they read as the
// output does. The path "C:\\a" in the bin record is three characters and a letter in memory,
// C:\a, and the rendering doubles its backslash again. Adjacent literals are joined by the
// language, so a long row split over several lines is still one line of output.
TEST(ReplyDebug, RendersEachReplyOnOneLine) {
    // Three elements show that the separator falls between entries and not after the last one.
    // Their percentages show that a whole float keeps a decimal part: 0.0f gives 0.0 and 100.0f
    // gives 100.0, while 12.5f stays 12.5.
    ProcessList processes{{ProcessInfo{4, 0, "a", 1, 0.0f, true},
                           ProcessInfo{5, 1, "b", 2, 12.5f, false},
                           ProcessInfo{6, 2, "c", 3, 100.0f, false}}};
    // The -1 lands in the deleted field and must come out as Some(-1): a negative number is a
    // present value, not a mark for absence.
    BinItemDto bin{"$R1", "a", "C:\\a", 1, -1, false};
    // NaN is unequal to itself, so a record holding it could not be checked by comparing records.
    // Comparing the rendered text works, and the expected word is NaN with capitals, while
    // infinity is written inf.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A reply without payload is its bare name, a record is wrapped in its reply's name, and a
    // sub-reply adds one more layer, so the same Done reads Done at the top and Security(Done)
    // inside the security reply. Optional fields show Some(...) or None even when the value inside
    // is false or zero: reachable gives Some(false) and hiberfil_bytes gives Some(0). The two
    // SystemSummary rows cover startup_enabled both ways, Some(8) and None.
    const std::vector<DebugCase> cases = {
        {Reply{Reply::Done{}}, "Done"},
        {Reply{Reply::Pong{}}, "Pong"},
        {Reply{ServiceStatus{"0.1.0", 3600, true}},
         R"(Status(ServiceStatus { version: "0.1.0", uptime_secs: 3600, elevated: true }))"},
        {Reply{HistoryReply{OpPage{0, {}}}}, "History(Page(OpPage { total: 0, entries: [] }))"},
        {Reply{SecurityReply{SecurityReply::Exclusions{{"C:\\Datos"}}}},
         R"(Security(Exclusions { paths: ["C:\\Datos"] }))"},
        {Reply{SecurityReply{SecurityReply::Done{}}}, "Security(Done)"},
        {Reply{SecurityReply{UpdateResult{true, 5, "ok"}}},
         R"(Security(Updated(UpdateResult { updated: true, version: Some(5), message: "ok" })))"},
        {Reply{SecurityReply{UpdateResult{false, std::nullopt, ""}}},
         R"(Security(Updated(UpdateResult { updated: false, version: None, message: "" })))"},
        {Reply{CleanScan{}}, "CleanScan(CleanScan { categories: [] })"},
        {Reply{processes},
         R"(ProcessList(ProcessList { processes: [ProcessInfo { pid: 4, start_time: 0, name: "a", memory: 1, cpu_percent: 0.0, protected: true }, )"
         R"(ProcessInfo { pid: 5, start_time: 1, name: "b", memory: 2, cpu_percent: 12.5, protected: false }, )"
         R"(ProcessInfo { pid: 6, start_time: 2, name: "c", memory: 3, cpu_percent: 100.0, protected: false }] }))"},
        {Reply{RecoverReply{RecoverReply::Bin{{bin}}}},
         R"(Recover(Bin { items: [BinItemDto { id: "$R1", name: "a", original_path: "C:\\a", size: 1, deleted: Some(-1), is_dir: false }] }))"},
        {Reply{RecoverReply{RecoverReply::Results{2, {}}}}, "Recover(Results { total: 2, items: [] })"},
        {Reply{UninstallReply{CommandDto{"App", "u.exe", "/S"}}},
         R"(Uninstall(Command(CommandDto { app_name: "App", program: "u.exe", args: "/S" })))"},
        {Reply{SystemSummary{nan, 1, 2, 3, 4, 5, 6, 7, {}, 8,
                             {Recommendation{"r", Severity::warn, "t",
                                             SuggestionAction{SuggestionAction::Goto{"security"}}},
                              Recommendation{"s", Severity::info, "u",
                                             SuggestionAction{SuggestionAction::Apply{}}},
                              Recommendation{"v", Severity::info, "w", std::nullopt}}}},
         R"(OptimizeSummary(SystemSummary { cpu_percent: NaN, cpu_cores: 1, mem_total: 2, mem_used: 3, swap_total: 4, swap_used: 5, uptime_secs: 6, process_count: 7, disks: [], startup_enabled: Some(8), recommendations: [)"
         R"(Recommendation { id: "r", severity: Warn, text: "t", action: Some(Goto { page: "security" }) }, )"
         R"(Recommendation { id: "s", severity: Info, text: "u", action: Some(Apply) }, )"
         R"(Recommendation { id: "v", severity: Info, text: "w", action: None }] }))"},
        {Reply{StartupList{{StartupEntry{"i", "n", "c", StartupScope::machine, "s", true,
                                         std::nullopt}}}},
         R"(StartupList(StartupList { entries: [StartupEntry { id: "i", name: "n", command: "c", scope: Machine, source: "s", enabled: true, target_exists: None }] }))"},
        {Reply{ServerStatus{false, "x", "s", false, "k", "m", std::nullopt, 0}},
         R"(Server(ServerStatus { configured: false, url: Some("x"), source: "s", reachable: Some(false), kind: "k", message: "m", latency_ms: None, checked_at: 0 }))"},
        {Reply{ManageState{ManageSettings{true, false, 7}, std::nullopt, {}}},
         "Manage(ManageState { settings: ManageSettings { remote_enabled: true, auto_clean: false, "
         "auto_days: 7 }, next_auto: None, log: [] })"},
        {Reply{SupportReply{"{\"a\":1}", "https://s"}},
         R"(Support(SupportReply { json: "{\"a\":1}", server: "https://s" }))"},
        {Reply{Reply::Error{"needs_admin", "Hace falta"}},
         R"(Error { code: "needs_admin", message: "Hace falta" })"},
        {Reply{AdvancedState{{}, std::nullopt, 0}},
         "AdvancedState(AdvancedState { power_plans: [], hibernation_enabled: None, "
         "hiberfil_bytes: Some(0) })"},
        {Reply{SystemSummary{inf, 0, 0, 0, 0, 0, 0, 0, {}, std::nullopt, {}}},
         "OptimizeSummary(SystemSummary { cpu_percent: inf, cpu_cores: 0, mem_total: 0, "
         "mem_used: 0, swap_total: 0, swap_used: 0, uptime_secs: 0, process_count: 0, disks: [], "
         "startup_enabled: None, recommendations: [] })"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_debug(c.reply), c.text);
}

// The float and text forms, through a process name and its cpu_percent.
TEST(ReplyDebug, RendersFloatsAndTextsInTheirDebugForm) {
    // Each row carries two unrelated checks, one for cpu and one for name, rendered together in a
    // single process entry.
    struct Case {
        float cpu;
        std::string name;
        std::string cpu_text;
        std::string name_text;
    };
    // Plain notation holds from 1e-4 up to below 1e16: 1e15f is spelled out with .0, while 1e16f
    // and 2.5e-5f switch to an exponent. Digits are the fewest that identify the float, so 0.1f
    // gives 0.1 and not the longer expansion of its value as a double. Negative zero keeps its
    // sign. The name starting with a NUL is built with an explicit length of 4, because
    // construction from a plain literal would stop at the NUL and test an empty name. The single
    // quote stays unescaped inside double quotes.
    const std::vector<Case> cases = {
        {-0.0f, "Protección", "-0.0", "\"Protección\""},
        {1e16f, "a\"b\\c\td\x01", "1e16", R"("a\"b\\c\td\u{1}")"},
        {2.5e-5f, std::string("\0\n\r'", 4), "2.5e-5", R"("\0\n\r'")"},
        {1e-4f, "e\xcc\x81", "0.0001", R"("e\u{301}")"},
        {1e15f, "\xc2\x85\xe2\x80\x8b", "1000000000000000.0", R"("\u{85}\u{200b}")"},
        {-std::numeric_limits<float>::infinity(), "\x7f", "-inf", R"("\u{7f}")"},
        {0.1f, "€", "0.1", "\"€\""},
        {3.0f, "", "3.0", "\"\""},
        {16777216.0f, "x", "16777216.0", "\"x\""},
        {1.5e-7f, "x", "1.5e-7", "\"x\""},
        {std::numeric_limits<float>::max(), "x", "3.4028235e38", "\"x\""},
    };
    for (const auto& c : cases) {
        // The other fields are fixed, so a mismatch can only come from the name, the percentage or
        // the frame around them.
        const Reply reply{ProcessList{{ProcessInfo{1, 2, c.name, 3, c.cpu, false}}}};
        EXPECT_EQ(reply_debug(reply),
                  "ProcessList(ProcessList { processes: [ProcessInfo { pid: 1, start_time: 2, "
                  "name: " + c.name_text + ", memory: 3, cpu_percent: " + c.cpu_text +
                      ", protected: false }] })");
    }
}

// Every character a reader could not see or that joins the one before it is
// written as its code point; visible letters of any script stay as they are.
TEST(ReplyDebug, EscapesEveryInvisibleCharacterAndCombiningMark) {
    // Here name is raw UTF-8 and text is the rendering with its surrounding quotes.
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"\xe2\x80\x8b", R"("\u{200b}")"},      // zero width space
        {"\xe2\x80\xa8", R"("\u{2028}")"},      // line separator
        {"\xef\xbb\xbf", R"("\u{feff}")"},      // byte-order mark
        {"\xc2\xa0", R"("\u{a0}")"},             // no-break space
        {"\xe2\x81\xa6", R"("\u{2066}")"},      // left-to-right isolate
        {"\xe1\xa0\x8e", R"("\u{180e}")"},      // Mongolian vowel separator
        {"\xee\x80\x80", R"("\u{e000}")"},      // private use
        {"\xe3\x80\x80", R"("\u{3000}")"},      // ideographic space
        {"\xcd\xb8", R"("\u{378}")"},            // unassigned
        {"\xe0\xb8\x81\xe0\xb9\x88", "\"\xe0\xb8\x81\\u{e48}\""},  // Thai letter, then its tone mark
        {"\xe2\x80\xae", R"("\u{202e}")"},      // right-to-left override
        {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},  // language tag
        {"a b", R"("a b")"},
        {"\xc3\xb1" "and\xc3\xba", "\"\xc3\xb1" "and\xc3\xba\""},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
    };
    for (const auto& c : cases) {
        const Reply reply{ProcessList{{ProcessInfo{1, 2, c.name, 3, 0.0f, false}}}};
        // The escaped form is also the failure message, since printing the raw name would show
        // nothing for most of these characters.
        EXPECT_EQ(reply_debug(reply),
                  "ProcessList(ProcessList { processes: [ProcessInfo { pid: 1, start_time: 2, "
                  "name: " + c.text + ", memory: 3, cpu_percent: 0.0, protected: false }] })")
            << c.text;
    }
}

// A broad sweep over the sample replies that checks no exact wording, only that each renders to
// something and stays on one line. A line break inside a text must therefore arrive escaped.
TEST(ReplyDebug, RendersEverySampleReply) {
    for (const auto& reply : testing::sample_replies()) {
        const std::string text = reply_debug(reply);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

TEST(ResultText, WritesThePayloadAloneWithKindFirst) {
    // Only three fields are set. The rest keep their defaults, which is how the expected text gets
    // null for mode and restore, zero counters and an empty notes list.
    RecoverStatus status;
    status.phase = RecoverPhase::scanning;
    status.source_label = "C:";
    status.message = "m";
    // The arguments of result_text have different types, so the table cannot store them in one
    // column. It stores the finished text, and the calls run while the vector is being built.
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {result_text(ServiceStatus{"0.1.0", 5, false}),
         R"({"version":"0.1.0","uptime_secs":5,"elevated":false})"},
        {result_text(SecurityReply{SecurityReply::Done{}}), R"({"kind":"done"})"},
        {result_text(RecoverReply{RecoverReply::Done{}}), R"({"kind":"done"})"},
        {result_text(std::optional<SecurityReply>{}), "null"},
        {result_text(std::optional<RecoverReply>{}), "null"},
        {result_text(std::optional<UninstallReply>{}), "null"},
        {result_text(std::optional<SecurityReply>{SecurityReply{SecurityReply::Exclusions{}}}),
         R"({"kind":"exclusions","paths":[]})"},
        {result_text(HistoryReply{OpPage{3, {}}}), R"({"kind":"page","total":3,"entries":[]})"},
        {result_text(RecoverReply{status}),
         R"({"kind":"status","phase":"scanning","mode":null,"source_label":"C:","done":0,"total":0,"found":0,"message":"m","restore":null,"notes":[]})"},
        {result_text(CleanScan{}), R"({"categories":[]})"},
        {result_text(RemoteStatus{}),
         R"({"active":false,"state":"none","mode":"view","reason":null,"frames":0,"error":null})"},
        {result_text(std::vector<std::string>{}), "[]"},
        {result_text(std::vector<std::string>{"hola", "¿qué tal?"}), R"(["hola","¿qué tal?"])"},
        {result_text(UninstallRunResult{static_cast<std::int32_t>(0xC0000005u)}),
         R"({"exit_code":-1073741819})"},
        {result_text(UninstallRunResult{}), R"({"exit_code":null})"},
        {result_text(std::optional<std::string>{}), "null"},
        {result_text(std::optional<std::string>{"C:\\Fotos"}), R"("C:\\Fotos")"},
        {result_text(ProcessList{{ProcessInfo{1, 2, "a\"\\\t\x01Protección", 3,
                                              std::numeric_limits<float>::quiet_NaN(), false},
                                  ProcessInfo{1, 2, "", 3, 12.5f, true},
                                  ProcessInfo{1, 2, "", 3, 3.0f, true}}}),
         R"({"processes":[{"pid":1,"start_time":2,"name":"a\"\\\t\u0001Protección","memory":3,"cpu_percent":null,"protected":false},)"
         R"({"pid":1,"start_time":2,"name":"","memory":3,"cpu_percent":12.5,"protected":true},)"
         R"({"pid":1,"start_time":2,"name":"","memory":3,"cpu_percent":3.0,"protected":true}]})"},
        {result_text(SupportReply{"{\"a\":[1]}", "https://s"}),
         R"({"json":"{\"a\":[1]}","server":"https://s"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// A reply read from the service and written again keeps the known keys only,
// in the desktop's order, optional keys as null.
TEST(ResultText, ReadReplyWrittenAgainKeepsTheKnownKeysInOrder) {
    // The object form arrives with its tag in the middle, its fields out of order, an unknown key
    // and no elevated. The reader must accept all of that, and the missing elevated comes out as
    // false.
    auto r = read_response(
        R"({"id":1,"reply":{"uptime_secs":9,"extra":[1,2],"type":"status","version":"v"}})");
    // The assertion ends the test on a failed read, so the lines below never reach into a result
    // that holds an error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(result_text(std::get<ServiceStatus>(r->reply.value)),
              R"({"version":"v","uptime_secs":9,"elevated":false})");
    // The array form names the reply first and then gives the fields by position: true is
    // configured, the first null is url, "s" is source, and the closing 3 is checked_at.
    r = read_response(R"({"id":1,"reply":["server",true,null,"s",null,"k","m",null,3]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(result_text(std::get<ServerStatus>(r->reply.value)),
              R"({"configured":true,"url":null,"source":"s","reachable":null,"kind":"k","message":"m","latency_ms":null,"checked_at":3})");
}

}  // namespace
}  // namespace vd::desktop
