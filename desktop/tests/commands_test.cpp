// The command dispatcher with its real ports, against a scripted service on
// a private socket and recording stand-ins for zenity, pkexec and xdg-open.
#include "commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assist_peer.hpp"
#include "fakes.hpp"
#include "headless.hpp"
#include "peer.hpp"
#include "portable.hpp"
#include "headless.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/desktop/codec.hpp"
#include "vd/test/scoped_env.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::desktop {
namespace {

using ipc::Call;
using ipc::Reply;
using test::Peer;
using test::reply_frame;

// Gives each test its own directory, service socket, runtime and dispatcher, so nothing carries
// over between tests. A command goes in through run(), reaches a Peer listening on the socket if
// it needs the service, and comes back as JSON text or an error message. Programs that a command
// starts are shell scripts written by stand_in(), and recorded() reads back the arguments they
// got. Members are built in the order written and the later ones use the earlier ones, so dir has
// to stay first and dispatcher last.
struct CommandsTest : ::testing::Test {
    vd::test::TempDir dir{"vd-commands"};
    std::filesystem::path socket = dir / "s.sock";
    vd::test::ScopedEnv endpoint_env{"VELDRIN_ENDPOINT", socket.c_str()};
    std::unique_ptr<async::Runtime> runtime = std::move(*async::Runtime::create(async::Runtime::Options{2}));
    // Counts calls of the exit port: code 0 adds 1 and any other code adds 100. A value of 1
    // therefore means one exit with code 0, while a single failing exit would leave 100.
    int exits = 0;
    // Drive C: is mapped to the directory c inside the temporary one, so C:\Apps\Foo in a reply
    // stands for dir/c/Apps/Foo on disk.
    Ports ports = linux_ports([this](int code) { exits += code == 0 ? 1 : 100; }, "/opt/veldrin/veldrin",
                              *platform::DriveMap::from_list({{'C', (dir / "c").string()}}), nullptr);
    Dispatcher dispatcher{*runtime, ports};

    void SetUp() override { std::filesystem::create_directories(dir / "c"); }
    // Shuts the runtime down while the dispatcher and the ports still exist; the members are
    // destroyed only after this, in reverse order.
    void TearDown() override { runtime->shutdown(); }

    CommandResult run(std::string_view name, std::string args = "{}") {
        return run_command(dispatcher, name, std::move(args));
    }
    // A stand-in program: records its arguments one per line, prints `out`, ends with `code`.
    std::string stand_in(std::string_view name, int code, std::string_view out = "") {
        const auto path = dir / name;
        // The temporary stream closes the script at the end of this statement, before anything
        // runs it; Linux refuses to execute a file still open for writing. The record is rewritten
        // on every run, and one line per argument shows where each argument ends even when it
        // holds spaces. The path and `out` stand inside single quotes in the script, so neither
        // may contain one.
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / name).string()
                            << ".args'\nprintf '%s' '"
                            << out << "'\nexit " << code << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    std::string recorded(std::string_view name) {
        std::ifstream in(dir / (std::string(name) + ".args"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The call of the one request the peer received.
    Call sent(Peer& peer) {
        auto requests = peer.requests();
        EXPECT_EQ(requests.size(), 1u);
        // EXPECT_EQ does not stop the test, so an empty list has to be caught here before back()
        // is called on it.
        if (requests.empty()) return {};
        auto request = ipc::read_request(requests.back());
        EXPECT_TRUE(request) << requests.back();
        // An unreadable request has already failed the test above; the default Call only lets the
        // caller finish its comparison.
        return request ? request->call : Call{};
    }
};

// Folds both outcomes into one string, so a single EXPECT_EQ covers success and failure and prints
// the error text when it fails.
std::string ok_text(const CommandResult& r) { return r ? *r : "error: " + r.error(); }

TEST_F(CommandsTest, TableHoldsThirtyNamesOnce) {
    std::set<std::string_view> names;
    for (const auto& c : command_table()) names.insert(c.name);
    // A set drops duplicates, so equal sizes mean that no name occurs twice in the table. The
    // fixed count below has to change whenever a command is added or removed.
    EXPECT_EQ(names.size(), command_table().size());
    EXPECT_EQ(names.size(), 30u);
}

// Names are matched with exact letter case, and the message repeats the name as it was given. The
// empty name therefore yields two spaces in a row: "Command  not found".
TEST_F(CommandsTest, UnknownNamesAndOtherLetterCase) {
    for (std::string_view name : {"nope", "Service_Status", "QUIT_APP", ""}) {
        auto r = run(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Command " + std::string(name) + " not found");
    }
}

TEST_F(CommandsTest, RepliesEachCommandAccepts) {
    ipc::ServiceStatus status{"0.1.0", 5, true};
    ipc::SecurityReply exclusions{ipc::SecurityReply::Exclusions{{"C:\\Datos"}}};
    ipc::HistoryReply history_done{ipc::HistoryReply::Done{}};
    struct Case {
        const char* command;
        std::string args;
        Reply answer;
        std::string expected;  // "ok:TEXT" or "error:TEXT"
    };
    // The same Done reply is judged per command: startup_set, process_end or a scan_cancel turn it
    // into null, while service_status, history and server report it as unexpected. Error replies
    // differ too: needs_admin keeps its code in front of the message, bad_request passes on the
    // message alone.
    const Case cases[] = {
        {"service_status", "{}", Reply{status}, "ok:" + result_text(status)},
        {"service_status", "{}", Reply{Reply::Pong{}}, "error:respuesta inesperada del servicio: Pong"},
        {"service_status", "{}", Reply{Reply::Done{}}, "error:respuesta inesperada del servicio: Done"},
        {"startup_set", R"({"id":"Run\\x","enabled":true})", Reply{Reply::Done{}}, "ok:null"},
        {"process_end", R"({"pid":7,"startTime":99})", Reply{Reply::Done{}}, "ok:null"},
        {"advanced_apply", R"({"action":{"action":"set_hibernation","enabled":false}})", Reply{Reply::Done{}}, "ok:null"},
        {"security", R"({"call":{"op":"exclusion_list"}})", Reply{exclusions}, "ok:" + result_text(exclusions)},
        {"security", R"({"call":{"op":"scan_cancel"}})", Reply{Reply::Done{}}, "ok:null"},
        {"recover", R"({"call":{"op":"cancel"}})", Reply{Reply::Done{}}, "ok:null"},
        {"uninstall", R"({"call":{"op":"list"}})", Reply{Reply::Done{}}, "ok:null"},
        {"history", R"({"call":{"op":"clear"}})", Reply{Reply::Done{}},
         "error:respuesta inesperada del servicio: Done"},
        {"history", R"({"call":{"op":"clear"}})", Reply{history_done}, "ok:" + result_text(history_done)},
        {"clean_run", R"({"categories":[]})", ipc::error_reply(ErrorCode::bad_request, "no se ha indicado ninguna categoría"),
         "error:no se ha indicado ninguna categoría"},
        {"startup_list", "{}", ipc::error_reply(ErrorCode::needs_admin, "Hace falta ser administrador."),
         "error:needs_admin: Hace falta ser administrador."},
        {"server", R"({"call":{"op":"check"}})", Reply{Reply::Done{}}, "error:respuesta inesperada del servicio: Done"},
    };
    for (const auto& c : cases) {
        // The constructor already binds and listens, so the command can connect at once. The peer
        // ends with the iteration, which joins its thread and removes the socket before the next
        // peer binds the same path.
        Peer peer(socket, reply_frame(c.answer));
        auto r = run(c.command, c.args);
        const std::string got = r ? "ok:" + *r : "error:" + r.error();
        EXPECT_EQ(got, c.expected) << c.command << " " << c.args;
        EXPECT_EQ(peer.connections(), 1) << c.command;
    }
}

TEST_F(CommandsTest, ArgumentsBecomeTheCallsFields) {
    Peer peer(socket, reply_frame(Reply{Reply::Done{}}));
    // Both numbers are the largest their fields hold, 2^32-1 and 2^64-1. The second would not
    // survive a detour through a double, which rounds it to 2^64. The unknown key "extra" is
    // ignored.
    ASSERT_TRUE(run("process_end", R"({"pid":4294967295,"startTime":18446744073709551615,"extra":1})"));
    EXPECT_EQ(sent(peer), (Call{Call::ProcessEnd{4294967295u, 18446744073709551615u}}));
}

TEST_F(CommandsTest, RepeatedArgumentHoldsItsLastValue) {
    Peer peer(socket, reply_frame(Reply{Reply::Done{}}));
    // The first "enabled" is a string, which on its own would be refused; since the later true
    // replaces it, only the last value of a repeated key is checked and sent.
    ASSERT_TRUE(run("startup_set", R"({"id":"a","enabled":"no","id":"b","enabled":true})"));
    EXPECT_EQ(sent(peer), (Call{Call::StartupSet{"b", true}}));
}

TEST_F(CommandsTest, EmptyCategoriesAreSentAsTheyCame) {
    Peer peer(socket, reply_frame(ipc::error_reply(ErrorCode::bad_request, "x")));
    (void)run("clean_run", R"({"categories":[]})");
    // The empty list reaches the service as an ordinary CleanRun, so refusing it is left to the
    // service and not decided in the dispatcher.
    EXPECT_EQ(sent(peer), (Call{Call::CleanRun{}}));
}

TEST_F(CommandsTest, BadArgumentsFailBeforeAnyConnection) {
    struct Case {
        const char* command;
        const char* args;
        std::string prefix;
    };
    // Where only a prefix is given, the rest of the message is left open. The cases include a
    // snake_case key that does not count as startTime, and 4294967296, which is one more than a
    // 32-bit pid can hold.
    const Case cases[] = {
        {"process_end", R"({"pid":1,"start_time":2})",
         "invalid args `startTime` for command `process_end`: command process_end missing required key startTime"},
        {"process_end", R"({"startTime":2})",
         "invalid args `pid` for command `process_end`: command process_end missing required key pid"},
        {"process_end", R"({"pid":4294967296,"startTime":2})", "invalid args `pid` for command `process_end`: "},
        {"process_end", R"({"pid":-1,"startTime":2})", "invalid args `pid` for command `process_end`: "},
        {"startup_set", R"({"id":"x","enabled":"yes"})", "invalid args `enabled` for command `startup_set`: "},
        {"startup_set", R"({"enabled":true})",
         "invalid args `id` for command `startup_set`: command startup_set missing required key id"},
        {"clean_run", R"({"categories":null})", "invalid args `categories` for command `clean_run`: "},
        {"clean_run", R"({"categories":[1]})", "invalid args `categories` for command `clean_run`: "},
        {"optimize_apply", "{}",
         "invalid args `actions` for command `optimize_apply`: command optimize_apply missing required key actions"},
        {"uninstall_run", R"({"id":"x"})",
         "invalid args `quiet` for command `uninstall_run`: command uninstall_run missing required key quiet"},
        {"pick_path", R"({"kind":1})", "invalid args `kind` for command `pick_path`: "},
        {"security", "{}", "invalid args `call` for command `security`: "},
        {"security", R"({"call":{"op":"no_such_op"}})", "invalid args `call` for command `security`: "},
        {"advanced_apply", R"({"call":{}})", "invalid args `action` for command `advanced_apply`: "},
        {"open_url", "{}", "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {"remote_control", R"({"control":null})", "invalid args `control` for command `remote_control`: "},
        {"remote_start", R"({"server":"https://x","token":"t"})",
         "invalid args `sessionId` for command `remote_start`: command remote_start missing required key sessionId"},
        {"remote_say", "{}", "invalid args `text` for command `remote_say`: command remote_say missing required key text"},
    };
    // One peer stays up for all the cases, so its connection count at the end covers the whole
    // table. It would answer Done, which process_end and startup_set accept, so a bad argument
    // that slipped through there would show up as a success.
    Peer peer(socket, reply_frame(Reply{Reply::Done{}}));
    for (const auto& c : cases) {
        auto r = run(c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(CommandsTest, AboutFillsTheUserAndItsOwnVersion) {
    ipc::AboutInfo from_service;
    from_service.app_version = "9.9.9";
    from_service.service_version = "0.1.0";
    ipc::AboutInfo with_user = from_service;
    // An empty user is still a present one, unlike the unset field in from_service. Only an absent
    // user is filled in from the environment.
    with_user.user = "";
    struct Case {
        const char* what;
        const ipc::AboutInfo& info;
        const char* username;
        const char* user;
        std::optional<std::string> expected;
    };
    // USERNAME decides as soon as it is set: a blank one leaves the user absent and does not fall
    // back to USER. Blanks matter only for that test, since " luis " is passed on untrimmed.
    const Case cases[] = {
        {"USER when USERNAME is unset", from_service, nullptr, "ana", "ana"},
        {"USERNAME first", from_service, "luis", "ana", "luis"},
        {"blank USERNAME leaves it absent", from_service, " \t", "ana", std::nullopt},
        {"blanks around the name are kept", from_service, " luis ", "ana", " luis "},
        {"no variable at all", from_service, nullptr, nullptr, std::nullopt},
        {"the service's own user, even empty, stays", with_user, "luis", "ana", ""},
    };
    for (const auto& c : cases) {
        vd::test::ScopedEnv username("USERNAME", c.username);
        vd::test::ScopedEnv user("USER", c.user);
        Peer peer(socket, reply_frame(Reply{c.info}));
        auto r = run("about");
        ipc::AboutInfo expected = c.info;
        expected.user = c.expected;
        // The service sent 9.9.9 here, so this value can only come from the desktop program
        // replacing it. service_version stays as the service reported it.
        expected.app_version = "0.1.0";
        EXPECT_EQ(ok_text(r), result_text(expected)) << c.what;
    }
}

TEST_F(CommandsTest, UninstallRunStartsTheRecordedCommand) {
    // The uninstaller lives at C:\Apps\Foo\unins000.exe of the installation.
    std::filesystem::create_directories(dir / "c" / "Apps" / "Foo");
    // The script ends with 3, so the exit_code expected below has to come from the process that
    // really ran.
    const std::string program = stand_in("c/Apps/Foo/unins000.exe", 3);
    struct Case {
        ipc::CommandDto command;
        std::string expected_args;
    };
    // The second case finds the file although the letter case differs and the extension is
    // missing. The third follows Windows quoting: in a\\"b c" the two backslashes before the quote
    // become one and the quote opens a group, giving a\b c, while the doubled quote inside "d""e"
    // stands for one literal quote, giving d"e.
    const Case cases[] = {
        {{"Foo", R"(C:\Apps\Foo\unins000.exe)", ""}, ""},
        {{"Foo", R"(C:\apps\foo\UNINS000)", R"(/SILENT "C:\Apps\Foo\a b.log" /x)"}, "/SILENT\nC:\\Apps\\Foo\\a b.log\n/x\n"},
        {{"Foo", R"(C:\Apps\Foo\unins000.exe)", R"(a\\"b c" "d""e")"}, "a\\b c\nd\"e\n"},
    };
    for (const auto& c : cases) {
        // Without this, a case whose program never started would read the arguments of the case
        // before it.
        std::filesystem::remove(dir / "c/Apps/Foo/unins000.exe.args");
        Peer peer(socket, reply_frame(Reply{ipc::UninstallReply{c.command}}));
        auto r = run("uninstall_run", R"({"id":"0123456789abcdef","quiet":true})");
        EXPECT_EQ(ok_text(r), R"({"exit_code":3})") << c.command.args;
        EXPECT_EQ(recorded("c/Apps/Foo/unins000.exe"), c.expected_args) << c.command.args;
        EXPECT_EQ(sent(peer), (Call{ipc::UninstallCall{ipc::UninstallCall::Command{"0123456789abcdef", true}}}));
    }
    (void)program;
}

TEST_F(CommandsTest, UninstallRunRefusals) {
    std::filesystem::create_directories(dir / "c" / "Apps");
    // The batch file exists and is executable, unlike missing.exe, so its refusal cannot be put
    // down to a file that was not found.
    stand_in("c/Apps/remove.bat", 0);
    struct Case {
        Reply answer;
        std::string prefix;
    };
    const Case cases[] = {
        {Reply{ipc::UninstallReply{ipc::UninstallReply::Apps{}}}, "respuesta inesperada del servicio: Uninstall("},
        {Reply{Reply::Done{}}, "respuesta inesperada del servicio: Done"},
        {Reply{ipc::UninstallReply{ipc::CommandDto{"X", R"(C:\Apps\missing.exe)", ""}}},
         "no se pudo ejecutar el desinstalador: "},
        {Reply{ipc::UninstallReply{ipc::CommandDto{"X", R"(C:\Apps\remove.bat)", ""}}},
         "no se pudo ejecutar el desinstalador: "},
        {ipc::error_reply(ErrorCode::no_uninstaller, "esa aplicación no tiene desinstalador"),
         "esa aplicación no tiene desinstalador"},
    };
    for (const auto& c : cases) {
        Peer peer(socket, reply_frame(c.answer));
        auto r = run("uninstall_run", R"({"id":"a","quiet":false})");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
    EXPECT_EQ(recorded("c/Apps/remove.bat"), "") << "a batch file never runs";
}

TEST_F(CommandsTest, PickPathThroughZenity) {
    struct Case {
        const char* kind;
        int code;
        const char* out;
        std::string expected;
    };
    // This folder is never created; turning it into C:\Datos ñ works on the text of the path
    // alone. The string must outlive the table, which keeps a pointer into it.
    const std::string inside = (dir / "c" / "Datos ñ").string();
    // Exit code 1, or 0 with no output, counts as a cancelled dialog and gives null; code 5 is an
    // error. Surrounding blanks are trimmed but inner ones stay. A path under the mapped drive
    // comes back in Windows form, with its backslash doubled by JSON, and other paths stay as they
    // are. The kind must match exactly, without other case or blanks.
    const Case cases[] = {
        {"file", 0, "/srv/informe.txt\n", "ok:\"/srv/informe.txt\""},
        {"folder", 0, "", "ok:null"},
        {"folder", 1, "", "ok:null"},
        {"file", 5, "", "error:El explorador del sistema no se pudo abrir. Escribe la ruta a mano."},
        {"folder", 0, "  /srv/a b  \n", "ok:\"/srv/a b\""},
        {"folder", 0, inside.c_str(), "ok:\"C:\\\\Datos ñ\""},
        {"File", 0, "x", "error:tipo de selección no válido"},
        {"FOLDER", 0, "x", "error:tipo de selección no válido"},
        {" file", 0, "x", "error:tipo de selección no válido"},
    };
    for (const auto& c : cases) {
        vd::test::ScopedEnv zenity("VELDRIN_ZENITY", stand_in("zenity", c.code, c.out).c_str());
        auto r = run("pick_path", std::string(R"({"kind":")") + c.kind + "\"}");
        EXPECT_EQ(r ? "ok:" + *r : "error:" + r.error(), c.expected) << c.kind << " " << c.out;
    }
    vd::test::ScopedEnv zenity("VELDRIN_ZENITY", stand_in("zenity", 0, "/x").c_str());
    ASSERT_TRUE(run("pick_path", R"({"kind":"folder"})"));
    EXPECT_EQ(recorded("zenity"), "--file-selection\n--directory\n--title=Elige la carpeta o unidad que quieres analizar\n");

    // No such file exists, so the program cannot be started at all. That gives a different message
    // from a dialog that ran and failed, with the cause in parentheses.
    vd::test::ScopedEnv missing("VELDRIN_ZENITY", (dir / "no-zenity").c_str());
    auto r = run("pick_path", R"({"kind":"file"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("No se pudo abrir el explorador del sistema (")) << r.error();
    EXPECT_TRUE(r.error().ends_with("). Escribe la ruta a mano.")) << r.error();
}

TEST_F(CommandsTest, OpenUrlOpensOnlyAllowedAddresses) {
    vd::test::ScopedEnv opener("VELDRIN_OPENER", stand_in("opener", 0).c_str());
    // The prefix has 8 characters and 2040 follow, 2048 in all, which is the longest address
    // accepted; the case with one more "a" is refused.
    const std::string longest = "https://" + std::string(2048 - 8, 'a');
    struct Case {
        std::string url;
        bool opened;
    };
    // Blanks around the address are trimmed before the check, but one inside refuses it, including
    // the non-ASCII U+00A0 and U+0085. The scheme is compared with exact case and needs something
    // after it.
    const Case cases[] = {
        {"https://veldrin.example/ayuda", true},
        {"  https://veldrin.example/a\t\n", true},
        {longest, true},
        {"https://", false},
        {longest + "a", false},
        {"HTTPS://veldrin.example", false},
        {"http://veldrin.example", false},
        {"https://a b", false},
        {"https://a\tb", false},
        {"https://a|b", false},
        {"https://a\"b", false},
        {"https://a'b", false},
        {"https://a<b>", false},
        {"https://a^b", false},
        {"https://a`b", false},
        {"https://a\u00a0b", false},
        {"https://a\u0085b", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "opener.args");
        // json_string escapes the quotes and tabs in the address, so they reach the command as
        // characters of the value and do not break the JSON.
        auto r = run("open_url", "{\"url\":" + json_string(c.url) + "}");
        if (c.opened) {
            EXPECT_EQ(ok_text(r), "null") << c.url;
            // A single recorded line shows that the opener received the trimmed address as its
            // only argument.
            EXPECT_EQ(recorded("opener"), std::string(vd::platform::trim_white_space(c.url)) + "\n");
        } else {
            EXPECT_EQ(ok_text(r), "error: Solo se pueden abrir enlaces https:// válidos.") << c.url;
            EXPECT_EQ(recorded("opener"), "");
        }
    }
    // An opener that runs and ends with a non-zero code gets a fixed message; one that cannot be
    // started, further down, gets a message that goes on to name the cause.
    vd::test::ScopedEnv failing("VELDRIN_OPENER", stand_in("opener", 4).c_str());
    EXPECT_EQ(ok_text(run("open_url", R"({"url":"https://a.example"})")),
              "error: El sistema no pudo abrir el navegador.");
    vd::test::ScopedEnv missing("VELDRIN_OPENER", (dir / "no-opener").c_str());
    auto r = run("open_url", R"({"url":"https://a.example"})");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("No se pudo abrir el navegador: ")) << r.error();
}

TEST_F(CommandsTest, RelaunchGoesThroughPkexecWithArgv) {
    // pkexec's own codes: 126 the prompt was dismissed, 127 not authorised;
    // 0 without a word from the elevated window is a copy that opened none.
    for (int code : {126, 127, 0}) {
        vd::test::ScopedEnv pkexec("VELDRIN_PKEXEC", stand_in("pkexec", code).c_str());
        EXPECT_EQ(ok_text(run("relaunch_as_admin")), "error: No se concedieron los permisos de administrador.") << code;
        const std::string args = recorded("pkexec");
        // pkexec gives the program it starts a minimal environment, so going through env lets
        // variables be set again ahead of the target. Only the first and the last argument are
        // pinned here.
        EXPECT_TRUE(args.starts_with("/usr/bin/env\n")) << args;
        EXPECT_TRUE(args.ends_with("\n/opt/veldrin/veldrin\n")) << args;
        EXPECT_EQ(exits, 0) << "a relaunch without an elevated window leaves the program running";
    }
    vd::test::ScopedEnv missing("VELDRIN_PKEXEC", (dir / "no-pkexec").c_str());
    EXPECT_FALSE(run("relaunch_as_admin"));
    EXPECT_EQ(exits, 0);
}

TEST_F(CommandsTest, RelaunchTargetIsOneArgumentWhateverItHolds) {
    vd::test::ScopedEnv refused("VELDRIN_PKEXEC", stand_in("pkexec", 126).c_str());
    Ports odd = linux_ports([](int) {}, "/opt/it's \"here\"/veldrin $(x)", platform::DriveMap(), nullptr);
    Dispatcher other(*runtime, odd);
    EXPECT_FALSE(run_command(other, "relaunch_as_admin", "{}"));
    EXPECT_TRUE(recorded("pkexec").ends_with("\n/opt/it's \"here\"/veldrin $(x)\n")) << recorded("pkexec");
}

TEST_F(CommandsTest, ManyCommandsAtOnceEachAnsweredOnce) {
    ipc::ServiceStatus status{"0.1.0", 1, false};
    // The peer serves one connection at a time and queues 16 by default, so with 24 calls at once
    // some may find the socket busy before they get through.
    Peer peer(socket, reply_frame(Reply{status}));
    constexpr int count = 24;
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<int> answers(count, 0);
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        // The callbacks use this function's local variables by reference from other threads, hence
        // the lock here and the wait below for every one of them.
        ASSERT_TRUE(dispatcher.invoke("service_status", "{}", [&, i](CommandResult r) {
            std::lock_guard lock(mutex);
            ++answers[i];
            if (r && *r == result_text(status)) ++ok;
            answered.notify_all();
        }));
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(120), [&] {
        // Waits for at least one answer each, not for exactly one, so that a double answer ends
        // the wait and is then caught by the count below instead of running into the timeout.
        return std::all_of(answers.begin(), answers.end(), [](int n) { return n > 0; });
    }));
    EXPECT_EQ(ok, count);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), count) << "every invocation is answered exactly once";
    EXPECT_EQ(peer.connections(), count) << "one connection per call";
}

TEST_F(CommandsTest, QuitEndsTheProgramWithZero) {
    EXPECT_EQ(ok_text(run("quit_app")), "null");
    EXPECT_EQ(exits, 1);
}

TEST_F(CommandsTest, RemoteCommandsWithoutASession) {
    struct Case {
        const char* command;
        const char* args;
        std::string expected;
    };
    // No peer is listening in this test, so these answers are made without the service. Without a
    // session, stopping, chatting and speaking succeed quietly, while taking control is an error.
    const Case cases[] = {
        {"remote_status", "{}",
         R"(ok:{"active":false,"state":"none","mode":"view","reason":null,"frames":0,"error":null})"},
        {"remote_control", R"({"control":true})", "error:no hay sesión remota"},
        {"remote_stop", "{}", "ok:null"},
        {"remote_chat", "{}", "ok:[]"},
        {"remote_say", R"({"text":"hola"})", "ok:null"},
        {"remote_start", R"({"server":"https://soporte.example","sessionId":"abc","token":"t"})",
         "error:sesión remota no válida"},
    };
    for (const auto& c : cases) {
        auto r = run(c.command, c.args);
        EXPECT_EQ(r ? "ok:" + *r : "error:" + r.error(), c.expected) << c.command;
    }
    auto insecure = run("remote_start", R"({"server":"http://soporte.example","sessionId":"x","token":"t"})");
    EXPECT_FALSE(insecure) << "the address rule comes first";
}

// Remote assistance through the commands: the consent comes from the support
// reply forwarded for an allowed request, the session runs against a
// technician's peer with a screen in memory.
struct RemoteCommands : CommandsTest {
    remote::test::AssistPeer assist;
    // The screen and the input log are shared: the objects that the port factories create work on
    // them during a session, while the test keeps its own handle to paint or to read what arrived.
    std::shared_ptr<remote::test::ScreenState> screen = std::make_shared<remote::test::ScreenState>();
    std::shared_ptr<remote::test::InputLog> input = std::make_shared<remote::test::InputLog>();

    // Atomic because the test moves the clock while commands may be reading it on the runtime's
    // threads.
    std::atomic<std::int64_t> clock_ms{0};

    void SetUp() override {
        CommandsTest::SetUp();
        // The clock stands still unless a test adds to clock_ms, so the age of a consent is exact
        // and does not depend on how fast the test runs. These ports are replaced after the
        // dispatcher was built, which works only because it refers to this same object.
        ports.steady_now = [this] {
            return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
                   std::chrono::milliseconds(clock_ms.load());
        };
        screen->paint(200, 100);
        ports.new_screen_capturer = [this] { return std::make_unique<remote::test::MemoryScreen>(screen); };
        ports.new_input_injector = [this] { return std::make_unique<remote::test::RecordingInjector>(input); };
    }
    // Ends a session that a test left running while the runtime can still serve the command.
    // Without a session, remote_stop simply answers null.
    void TearDown() override {
        (void)run("remote_stop");
        CommandsTest::TearDown();
    }
    // The user answers a request on a ticket; the service relays the server's answer.
    void consent(bool allow, bool control, std::string_view token) {
        const std::string json = fmt::format(R"({{"session_id":"{}","token":"{}"}})",
                                             remote::test::kPeerSessionId, token);
        // The address is relayed with a trailing slash while start() passes it without one, so the
        // two must match regardless of it. This peer lives only for the support call and has left
        // the socket by the time a session starts.
        Peer service(socket, reply_frame(Reply{ipc::SupportReply{json, assist.address() + "/"}}));
        auto r = run("support", fmt::format(R"({{"call":{{"op":"remote","id":"{}","allow":{},"control":{}}}}})",
                                            remote::test::kPeerSessionId, allow, control));
        ASSERT_TRUE(r) << r.error();
    }
    CommandResult start(std::string_view token = remote::test::kPeerToken) {
        return run("remote_start", fmt::format(R"({{"server":"{}","sessionId":"{}","token":"{}"}})", assist.address(),
                                               remote::test::kPeerSessionId, token));
    }
};

TEST_F(RemoteCommands, AStartNoConsentMatchesIsRefusedAndSendsNothing) {
    const char* refused = "esta sesión remota no la ha autorizado el usuario";
    auto never = start();
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), refused);

    // The reply still carries the right session and token, so the refusal that follows can only
    // come from the user's answer. The next case turns this round: allowed, but with a token that
    // does not match.
    consent(/*allow=*/false, false, remote::test::kPeerToken);
    EXPECT_EQ(start().error(), refused);
    consent(/*allow=*/true, false, "otro-token");
    EXPECT_EQ(start().error(), refused);
    EXPECT_TRUE(assist.requests().empty());
    // The agent's own checks still come first.
    EXPECT_EQ(run("remote_start", R"({"server":"ftp://x","sessionId":"x","token":"t"})").error(),
              "la dirección del servidor debe empezar por https://");
}

TEST_F(RemoteCommands, AnAllowedRequestStartsTheSessionOnce) {
    consent(/*allow=*/true, /*control=*/true, remote::test::kPeerToken);
    ASSERT_EQ(ok_text(start()), "null");
    // remote_start answers before the session has necessarily sent anything, so the first frame is
    // awaited before the status is expected to be active.
    ASSERT_TRUE(assist.wait_until([&] { return assist.frames() >= 1; }));
    EXPECT_TRUE(ok_text(run("remote_status")).starts_with(R"({"active":true,"state":"active")"));

    assist.set_mode("control");
    assist.send_input({remote::Move{10, 20}});
    assist.send_chat("hola, soy el técnico");
    ASSERT_TRUE(assist.wait_until([&] { return input->taken().size() == 1; }));
    // Chat travels on its own path, so the command is repeated until the technician's line shows
    // up in its answer.
    ASSERT_TRUE(assist.wait_until([&] { return ok_text(run("remote_chat")) == R"(["hola, soy el técnico"])"; }));
    EXPECT_EQ(ok_text(run("remote_say", R"({"text":"gracias"})")), "null");
    ASSERT_TRUE(assist.wait_until([&] { return assist.user_chat().size() == 1; }));

    EXPECT_EQ(ok_text(run("remote_control", R"({"control":false})")), "null");
    // Giving up control only moves the session back to viewing; it goes on until remote_stop.
    EXPECT_TRUE(ok_text(run("remote_status")).find(R"("mode":"view")") != std::string::npos);
    EXPECT_EQ(ok_text(run("remote_stop")), "null");
    // Checked without waiting, so remote_stop may answer only once the technician's side has
    // learned of the end.
    EXPECT_TRUE(assist.ended());
    EXPECT_EQ(ok_text(run("remote_status")),
              R"({"active":false,"state":"none","mode":"view","reason":null,"frames":0,"error":null})");
    // The consent was spent on that session.
    EXPECT_EQ(start().error(), "esta sesión remota no la ha autorizado el usuario");
}

TEST_F(RemoteCommands, AConsentLastsFiveMinutes) {
    using std::chrono::milliseconds;
    consent(/*allow=*/true, /*control=*/false, remote::test::kPeerToken);
    // 300001 ms after the consent, one past the limit, so the start is refused before anything is
    // sent to the server.
    clock_ms += milliseconds(std::chrono::minutes(5)).count() + 1;
    EXPECT_EQ(start().error(), "esta sesión remota no la ha autorizado el usuario");
    EXPECT_TRUE(assist.requests().empty());

    consent(/*allow=*/true, /*control=*/false, remote::test::kPeerToken);
    // The second consent was given at 300001 ms on the test clock and the start comes at 600001,
    // an age of exactly 300000 ms, which is still accepted.
    clock_ms += milliseconds(std::chrono::minutes(5)).count();
    EXPECT_EQ(ok_text(start()), "null") << "five minutes to the millisecond is still in time";
    ASSERT_TRUE(assist.wait_until([&] { return assist.frames() >= 1; }));
}

TEST_F(CommandsTest, PipeFailuresReachTheCommandUnchanged) {
    // No peer was created, so nothing listens at the endpoint and connecting fails. The
    // transport's own error text has to arrive without a prefix from the command.
    auto r = run("service_status");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error de entrada/salida: ")) << r.error();
}

}  // namespace
}  // namespace vd::desktop
