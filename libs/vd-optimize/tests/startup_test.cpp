/*
 * Checks how programs that start with Windows are found, judged broken and switched on or off,
 * using a fixture whose registry hives and drive C are files on the host. Tests register run
 * values and startup files, read them back through the listing, and switch entries by ids of the
 * form scope|kind|name. Switching leaves the registration as it was and writes a separate approval
 * value, which the next listing turns into the enabled flag. Users take part only while their hive
 * is loaded and readable. The remaining tests cover the parsing of command lines and variables,
 * and the errors given for registry failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vd/test/installation.hpp"
#include "vd/optimize/startup.hpp"
#include "vd/test/error_matchers.hpp"

namespace vd::optimize {
namespace {

using platform::RegKey;
using platform::RegType;
using platform::RegValue;
using Fixture = vd::test::InstallationBuilder;
using ::testing::ElementsAre;

// A user's SID, used both as the name of the hive's key below HKEY_USERS and, after "u-", as the
// scope in that user's entry ids.
constexpr const char* ana = "S-1-5-21-100-1001";
const std::string machine_run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// The key for 32-bit programs on 64-bit Windows. Its entries get the kind run32, so the same name
// may exist here and in the key above without the ids clashing.
const std::string machine_run32 = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
// The first nine characters, "Software\", are cut off with substr(9) where a machine key is built,
// and "SOFTWARE\" is put in front of the rest.
const std::string approved = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved";

// Only these three names are defined, so others stay unexpanded unless a test adds them.
platform::WindowsEnv test_env() {
    platform::WindowsEnv env;
    env.set("SystemRoot", "C:\\Windows");
    env.set("ProgramFiles", "C:\\Program Files");
    env.set("ProgramData", "C:\\ProgramData");
    return env;
}

void touch(const std::string& path) {
    // An ofstream does not create missing directories; without this step the file would silently
    // not be written.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
}

class Startup : public ::testing::Test {
protected:
    // The order of the members matters: inst refers into fixture, and the initialiser of env
    // replaces the installation's variables before binding to them. A later change through env is
    // therefore seen by calls on inst.
    Fixture fixture;
    Installation& inst = fixture.installation();
    platform::WindowsEnv& env = (inst.env() = test_env());
    platform::Runner& runner = inst.runner();

    void run_value(const std::string& key, RegValue v) { fixture.set(Fixture::hklm(key), std::move(v)); }
    // The host directory behind C:\ProgramData\...\Startup. Files placed here are listed with
    // their Windows path, not the host path.
    std::string machine_folder() { return fixture.host("ProgramData/Microsoft/Windows/Start Menu/Programs/Startup"); }
    std::string ana_folder() {
        return fixture.host("Users/ana/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup");
    }
    // A failed listing is recorded as a test failure and becomes an empty vector, so the error
    // result is never dereferenced.
    std::vector<ipc::StartupEntry> list() {
        auto entries = list_startup_entries(inst);
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<ipc::StartupEntry>{};
    }
};

TEST(CommandTarget, FindsTheProgramOfACommandLine) {
    platform::WindowsEnv env = test_env();
    struct Case {
        const char* command;
        std::optional<std::string> target;
    };
    // A quoted command ends at the next quote, or at the end of the text if there is none. An
    // unquoted one is cut after a known extension in any letter case, and at the first blank if it
    // has none, as with notepad. Variables are replaced as well: %ProgramFiles%\App\a.exe /s
    // yields a path with a blank in it, which a cut at the first blank would reduce to C:\Program.
    const Case cases[] = {
        {"\"C:\\Program Files\\App\\app.exe\" --min", "C:\\Program Files\\App\\app.exe"},
        {"C:\\Tools\\APP.EXE -x", "C:\\Tools\\APP.EXE"},
        {"%ProgramFiles%\\App\\a.exe /s", "C:\\Program Files\\App\\a.exe"},
        {"C:\\x\\run.bat C:\\y\\z.exe", "C:\\x\\run.bat C:\\y\\z.exe"},  // .exe is tried before .bat
        {"%NOPE%\\a.exe", "%NOPE%\\a.exe"},
        {"   ", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"C:\\no end", "C:\\no end"},
        {"  \xC2\xA0notepad  file.txt", "notepad"},  // trimmed of Unicode white space
        {"C:\\a\\b.CMD arg", "C:\\a\\b.CMD"},
        {"C:\\Links\\App.lnk", "C:\\Links\\App.lnk"},
        {"rundll32.exe shell32.dll,Control_RunDLL", "rundll32.exe"},
    };
    for (const Case& c : cases) EXPECT_EQ(command_target(c.command, env), c.target) << c.command;
}

TEST(ExpandEnvVars, ReplacesKnownNamesOnly) {
    platform::WindowsEnv env = test_env();
    env.set("A", "1");
    // Names are matched without regard to case, and a '%' without a partner is kept. In %NOPE%A%
    // the unknown name is copied as %NOPE, and its closing '%' is then tried as an opening one, so
    // %A% becomes 1 and the result is %NOPE1.
    const std::pair<const char*, const char*> cases[] = {
        {"%A%", "1"},
        {"%a%\\x", "1\\x"},
        {"%%A%", "%1"},  // an empty name copies one '%' and the next one opens a name
        {"%NOPE%A%", "%NOPE1"},
        {"100%", "100%"},
        {"%A", "%A"},
        {"x%A%y%A%z", "x1y1z"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_env_vars(in, env), out) << in;
}

TEST_F(Startup, ListsRunKeysAndFoldersOfMachineAndUsers) {
    fixture.add_user(ana, "ana");
    fixture.add_user("S-1-5-21-100-1002", "luis", false);  // not loaded
    // These two files make the targets of zeta and Old exist. Nothing is created for Alpha and
    // Multi, whose targets on C: are therefore missing.
    touch(fixture.host("Program Files/App/app.exe"));
    touch(fixture.host("Windows/System32/rundll32.exe"));
    // The strings of a multi-string value are joined with line breaks into one command, here
    // "C:\m.exe", a line break and "x". Cutting that after .exe gives the target C:\m.exe.
    const std::vector<std::string> multi{"C:\\m.exe", "x"};
    run_value(machine_run, RegValue::sz("zeta", "\"C:\\Program Files\\App\\app.exe\" --min"));
    run_value(machine_run, RegValue::expand_sz("Alpha", "%ProgramFiles%\\Gone\\gone.exe"));
    run_value(machine_run, RegValue::multi_sz("Multi", multi));
    run_value(machine_run, RegValue::dword("Number", 1));  // not text: no entry
    run_value(machine_run, RegValue::sz("Blank", "   "));
    run_value(machine_run32, RegValue::sz("Old", "rundll32.exe x"));
    // substr(9) removes "SOFTWARE\": in a user's hive, Software is an ordinary key below the SID.
    // The name differs from the machine's Alpha only in case, which tests the order of equal
    // names.
    fixture.set(Fixture::hku(std::string(ana) + "\\Software\\" + machine_run.substr(9)), RegValue::sz("alpha", "D:\\x.exe"));
    touch(machine_folder() + "/Tool.lnk");
    // desktop.ini holds a folder's display settings and is no startup program. It is left out in
    // any letter case.
    touch(machine_folder() + "/Desktop.INI");
    // A directory inside the startup folder gives no entry.
    std::filesystem::create_directories(machine_folder() + "/Sub");
    touch(ana_folder() + "/notes.txt");

    const auto entries = list();
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    // Sorted by lower-cased name; equal names keep machine before user.
    EXPECT_THAT(ids, ElementsAre("m|run|Alpha", std::string("u-") + ana + "|run|alpha", "m|run|Blank", "m|run|Multi",
                                 std::string("u-") + ana + "|folder|notes.txt", "m|run32|Old", "m|folder|Tool.lnk",
                                 "m|run|zeta"));
    // Returns a copy of the entry. The id has to be one of those listed above, since there is no
    // answer for an absent one.
    auto find = [&](std::string_view id) {
        return *std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    };
    const auto zeta = find("m|run|zeta");
    EXPECT_EQ(zeta.command, "\"C:\\Program Files\\App\\app.exe\" --min");
    EXPECT_EQ(zeta.scope, ipc::StartupScope::machine);
    EXPECT_EQ(zeta.source, "Registro (Run)");
    EXPECT_TRUE(zeta.enabled);
    EXPECT_EQ(zeta.target_exists, true);
    EXPECT_EQ(find("m|run|Alpha").target_exists, false);
    // A command of blanks has no target, so there is nothing to look for; the answer is unknown
    // rather than missing.
    EXPECT_EQ(find("m|run|Blank").target_exists, std::nullopt);
    EXPECT_EQ(find("m|run|Multi").command, "C:\\m.exe\nx");
    EXPECT_EQ(find("m|run32|Old").target_exists, true);  // relative to System32
    // D: is not mapped here: whether it exists cannot be told.
    EXPECT_EQ(find(std::string("u-") + ana + "|run|alpha").target_exists, std::nullopt);
    const auto tool = find("m|folder|Tool.lnk");
    EXPECT_EQ(tool.command, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Tool.lnk");
    EXPECT_EQ(tool.source, "Carpeta Inicio");
    EXPECT_EQ(tool.target_exists, true);
    const auto notes = find(std::string("u-") + ana + "|folder|notes.txt");
    EXPECT_EQ(notes.scope, ipc::StartupScope::user);
    EXPECT_EQ(notes.command,
              "C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\notes.txt");

    // Only a target known to be missing counts as broken. Blank and the user's alpha have an
    // unknown state and are left alone, so an entry is not disabled on a guess.
    EXPECT_THAT(broken_startup_ids(entries), ElementsAre("m|run|Alpha", "m|run|Multi"));
}

TEST_F(Startup, SortedByFullUnicodeLowerCase) {
    // The capital is U+FF3A and the small b U+FF42, so plain code order would put Z first.
    // Lower-casing turns the capital into U+FF5A, which sorts after b. A conversion limited to
    // ASCII letters would change neither.
    run_value(machine_run, RegValue::sz("Ｚ-app", "C:\\z.exe"));  // full-width capital Z
    run_value(machine_run, RegValue::sz("ｂ-app", "C:\\b.exe"));  // full-width small b
    std::vector<std::string> names;
    for (const auto& e : list()) names.push_back(e.name);
    EXPECT_THAT(names, ElementsAre("ｂ-app", "Ｚ-app"));
}

TEST_F(Startup, UserStartupFolderFollowsTheUsersSettings) {
    fixture.add_user(ana, "ana");
    const std::string sid(ana);
    // %USERPROFILE% is not among the test variables; it is resolved to the user's own profile,
    // C:\Users\ana, before the rest of the folder path is added.
    fixture.set(Fixture::hku(sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"),
                RegValue::expand_sz("AppData", "%USERPROFILE%\\Roam"));
    auto scopes = startup_scopes(inst);
    // The machine comes first and the user after it; the checks below rely on these positions.
    ASSERT_EQ(scopes.size(), 2u);
    EXPECT_EQ(scopes[1].tag, "u-" + sid);
    // The prefix ends in a backslash so that a path starting with Software can be appended to it
    // directly.
    EXPECT_EQ(scopes[1].key_prefix, sid + "\\");
    EXPECT_EQ(scopes[1].startup_folder, "C:\\Users\\ana\\Roam\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
    // A live session's value wins.
    fixture.set(Fixture::hku(sid + "\\Volatile Environment"), RegValue::sz("APPDATA", "C:\\Live"));
    EXPECT_EQ(startup_scopes(inst)[1].startup_folder, "C:\\Live\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
    // A multi-string value counts as text too; its single string is used like a plain one.
    const std::vector<std::string> live{"C:\\Multi"};
    fixture.set(Fixture::hku(sid + "\\Volatile Environment"), RegValue::multi_sz("APPDATA", live));
    EXPECT_EQ(startup_scopes(inst)[1].startup_folder, "C:\\Multi\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
    // This replaces the earlier live value. No folder is reported, although User Shell Folders
    // still names one: an unusable live value does not fall back to the stored setting.
    fixture.set(Fixture::hku(sid + "\\Volatile Environment"), RegValue::dword("APPDATA", 1));  // not text
    EXPECT_EQ(startup_scopes(inst)[1].startup_folder, std::nullopt);
    // The machine's folder is built from this variable, so without it the scope remains but has no
    // folder.
    env.unset("ProgramData");
    EXPECT_EQ(startup_scopes(inst)[0].startup_folder, std::nullopt);
}

TEST_F(Startup, SwitchingWritesTheTwelveByteApprovalValue) {
    run_value(machine_run, RegValue::sz("App", "C:\\app.exe"));
    ASSERT_TRUE(set_startup_enabled(inst, "m|run|App", false));

    const RegKey key = Fixture::hklm("SOFTWARE\\" + approved.substr(9) + "\\Run");
    auto v = fixture.registry().value(key, "App");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, RegType::binary);
    ASSERT_EQ(v->data.size(), 12u);
    // The value is a four-byte little-endian flag, 3 for disabled, followed by the time of the
    // change in eight bytes.
    EXPECT_THAT(std::vector<std::uint8_t>(v->data.begin(), v->data.begin() + 4), ElementsAre(3, 0, 0, 0));
    std::uint64_t ft = 0;
    // The time is little-endian, so the loop goes from its highest byte, at index 11, down to the
    // lowest at index 4, shifting the earlier ones up.
    for (int i = 11; i >= 4; --i) ft = (ft << 8) | v->data[i];
    // A FILETIME counts steps of 100 ns from 1601. The constant is the number of seconds from
    // there to the Unix epoch of 1970, and one second has ten million steps.
    const std::uint64_t now = (static_cast<std::uint64_t>(std::time(nullptr)) + 11644473600ull) * 10'000'000ull;
    // 6e8 steps of 100 ns are 60 seconds. A double cannot hold these numbers exactly, but the
    // rounding is a few steps at most.
    EXPECT_NEAR(static_cast<double>(ft), static_cast<double>(now), 6e8);  // within a minute
    EXPECT_EQ(ft % 10'000'000, 0u);  // whole seconds
    EXPECT_FALSE(list().at(0).enabled);

    // The independent reader sees the same bytes.
    const std::string listing = vd::test::hivexget(
        fixture.config_dir() + "/SOFTWARE", "Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run");
    // hex(3) is the text form of a binary value. The match stops after the flag because the time
    // bytes differ from run to run.
    EXPECT_THAT(listing, ::testing::HasSubstr("\"App\"=hex(3):03,00,00,00,"));

    ASSERT_TRUE(set_startup_enabled(inst, "m|run|App", true));
    // Enabling keeps the value in place with flag 2 and a time of zero instead of deleting it.
    EXPECT_THAT(fixture.registry().value(key, "App")->data, ElementsAre(2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_TRUE(list().at(0).enabled);
    // The registration itself is untouched.
    EXPECT_EQ(*fixture.registry().value(Fixture::hklm(machine_run), "App")->text(), "C:\\app.exe");
}

TEST_F(Startup, ApprovalValuesReadByTheirLowBit) {
    run_value(machine_run, RegValue::sz("App", "C:\\app.exe"));
    const RegKey key = Fixture::hklm("SOFTWARE\\" + approved.substr(9) + "\\Run");
    const StartupLocation machine = startup_scopes(inst)[0];
    struct Case {
        std::vector<std::uint8_t> data;
        bool enabled;
    };
    // Only the lowest bit of the first byte counts: 6 is even and means enabled, 7 and 3 are odd
    // and mean disabled. Without any byte the entry counts as enabled, and lengths other than
    // twelve are accepted.
    const Case cases[] = {{{6, 0}, true}, {{7}, false}, {{}, true}, {{3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
                          {{2}, true}};
    for (const Case& c : cases) {
        fixture.set(key, RegValue::binary("App", c.data));
        EXPECT_EQ(read_startup_approval(inst, machine, StartupKind::run, "App"), c.enabled);
    }
    // A dword of 1 is stored as 01 00 00 00, so its first byte is odd and the entry reads as
    // disabled. The lookup below spells the name in lower case and still finds it.
    fixture.set(key, RegValue::dword("App", 1));  // the type is not looked at
    EXPECT_FALSE(read_startup_approval(inst, machine, StartupKind::run, "app"));
    EXPECT_TRUE(read_startup_approval(inst, machine, StartupKind::folder, "App"));  // no such key
}

TEST_F(Startup, FolderEntriesAndUserEntriesSwitch) {
    fixture.add_user(ana, "ana");
    const std::string sid(ana);
    touch(ana_folder() + "/Mi programa.lnk");
    fixture.set(Fixture::hku(sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                RegValue::sz("Chat", "C:\\chat.exe"));
    ASSERT_TRUE(set_startup_enabled(inst, "u-" + sid + "|folder|Mi programa.lnk", false));
    ASSERT_TRUE(set_startup_enabled(inst, "u-" + sid + "|run|Chat", false));
    // A user's approvals are kept in that user's own hive, and entries from the startup folder go
    // under the StartupFolder subkey instead of Run.
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved";
    const std::string name = "Mi programa.lnk";
    // Reading NTUSER.DAT itself shows that the switch reached the hive file, not just a copy held
    // in memory.
    const std::string listing =
        vd::test::hivexget(fixture.host("Users/ana/NTUSER.DAT"), key + "\\StartupFolder");
    EXPECT_THAT(listing, ::testing::HasSubstr("\"Mi programa.lnk\"=hex(3):03,00,00,00,"));
    for (const auto& e : list()) EXPECT_FALSE(e.enabled) << e.id;
}

TEST_F(Startup, IdsAreCheckedBeforeAnythingIsWritten) {
    fixture.add_user(ana, "ana");
    fixture.add_user("S-1-5-21-100-1002", "luis", false);
    run_value(machine_run, RegValue::sz("App", "C:\\app.exe"));
    run_value(machine_run, RegValue::sz("a|b", "C:\\ab.exe"));
    using C = vd::ErrorCode;
    struct Case {
        std::string id;
        std::optional<C> error;
    };
    // An id of the wrong form gives bad_request: a part is missing, the scope or kind is unknown,
    // or the name is empty, too long or contains a path separator. A well-formed id whose entry or
    // scope cannot be found gives not_found.
    const std::vector<Case> cases{
        {"m|run", C::bad_request},
        {"m", C::bad_request},
        {"x|run|App", C::bad_request},
        {"u-S-1-5-18|run|App", C::bad_request},
        {"u-S-1-5-21-1!|run|App", C::bad_request},
        {"m|runonce|App", C::bad_request},
        {"m|run|", C::bad_request},
        {"m|run|a\\b", C::bad_request},
        {"m|run|a/b", C::bad_request},
        {"m|run|" + std::string(261, 'a'), C::bad_request},
        {"m|run|Gone", C::not_found},
        {"m|folder|nothing.lnk", C::not_found},
        {"u-S-1-5-21-100-1002|run|App", C::not_found},  // hive not loaded
        {std::string("u-") + ana + "|run32|App", C::not_found},
        {"m|run|a|b", std::nullopt},  // a bar after the second one belongs to the name
        {"m|run|app", std::nullopt},  // names compare without regard to case
    };
    for (const Case& c : cases) {
        auto r = set_startup_enabled(inst, c.id, false);
        if (c.error) {
            // Stops the test if the call succeeded, since there would be no error to compare.
            ASSERT_FALSE(r) << c.id;
            EXPECT_THAT(r, vd::test::IsError(*c.error)) << c.id;
        } else {
            EXPECT_TRUE(r) << c.id;
        }
    }
    const RegKey key = Fixture::hklm("SOFTWARE\\" + approved.substr(9) + "\\Run");
    auto values = fixture.registry().values(key);
    ASSERT_TRUE(values);
    std::vector<std::string> names;
    for (const auto& v : *values) names.push_back(v.name);
    // Of all the ids tried, just the two accepted ones left a value. The approval takes the
    // spelling used in the id, "app", although the program is registered as "App"; that works
    // because names are looked up without regard to case.
    EXPECT_THAT(names, ElementsAre("a|b", "app"));
    EXPECT_FALSE(*fixture.registry().key_exists(Fixture::hklm("SOFTWARE\\" + approved.substr(9) + "\\Run32")));
}

// Refuses the n-th approval write with "access denied"; as root the file
// system itself never refuses, so this is the one stand-in.
class RefusingRegistry : public platform::Registry {
public:
    // Writes are counted from 1, and just the one with this number fails; later ones go through
    // again. Only a reference to the real registry is kept, so it has to outlive this object.
    RefusingRegistry(platform::Registry& real, int refuse_write) : real_(real), refuse_(refuse_write) {}
    vd::Result<std::vector<std::string>> subkeys(const RegKey& k) override { return real_.subkeys(k); }
    vd::Result<std::vector<RegValue>> values(const RegKey& k) override { return real_.values(k); }
    vd::Result<RegValue> value(const RegKey& k, std::string_view n) override { return real_.value(k, n); }
    vd::Result<bool> key_exists(const RegKey& k) override { return real_.key_exists(k); }
    vd::Status create_key(const RegKey& k) override { return real_.create_key(k); }
    // Each call is counted, the refused one included. The refusal returns before anything is
    // forwarded, so the real registry keeps its old value.
    vd::Status set_value(const RegKey& k, const RegValue& v, platform::KeyCreate c) override {
        if (++writes_ == refuse_) return vd::fail(vd::ErrorCode::access_denied, "Permiso denegado (os error 13)");
        return real_.set_value(k, v, c);
    }
    vd::Status delete_value(const RegKey& k, std::string_view n) override { return real_.delete_value(k, n); }
    vd::Status delete_tree(const RegKey& k) override { return real_.delete_tree(k); }
    vd::Result<std::vector<platform::UserHive>> users() override { return real_.users(); }

private:
    platform::Registry& real_;
    int refuse_;
    // Counts calls of set_value only; creating and deleting keys does not move it.
    int writes_ = 0;
};

TEST_F(Startup, DisablingBrokenEntriesStopsAtTheFirstRefusal) {
    touch(fixture.host("ok.exe"));
    run_value(machine_run, RegValue::sz("a", "C:\\gone1.exe"));
    run_value(machine_run, RegValue::sz("b", "C:\\gone2.exe"));
    run_value(machine_run, RegValue::sz("c", "C:\\gone3.exe"));
    run_value(machine_run, RegValue::sz("d", "C:\\ok.exe"));

    // A second installation over the same drives and registry. What it writes is therefore seen by
    // list(), which goes through inst. The 2 lets the write for a pass and refuses the one for b.
    Installation refused{fixture.drive_map(), inst.folders(), env,
                         std::make_unique<RefusingRegistry>(fixture.registry(), 2)};
    auto r = disable_broken_startup_task(refused);
    ASSERT_FALSE(r);
    EXPECT_THAT(r, vd::test::IsErrorWith(vd::ErrorCode::access_denied,
                                         "Windows no permitió el cambio: Permiso denegado (os error 13)"));
    // Sorted by name, the entries a to d stand at positions 0 to 3. The change to a is kept: a
    // refusal ends the run but does not undo earlier writes.
    auto states = list();
    ASSERT_EQ(states.size(), 4u);
    EXPECT_FALSE(states[0].enabled);  // a: disabled before the refusal
    EXPECT_TRUE(states[1].enabled);   // b: refused
    EXPECT_TRUE(states[2].enabled);   // c: not touched

    // Only b and c are left to disable, since a is already off and is not counted again; that also
    // makes the next run return 0.
    auto count = disable_broken_startup_task(inst);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(*disable_broken_startup_task(inst), 0u);
    EXPECT_TRUE(list()[3].enabled);  // d exists
}

TEST_F(Startup, ErrorCodesAndMessages) {
    using C = vd::ErrorCode;
    struct Case {
        vd::Error registry_error;
        vd::Error error;
    };
    // The error code decides, not the number in the text: the io_error becomes startup_failed even
    // though its message ends in "os error 5". The original message is kept after the prefix.
    const Case cases[] = {
        {{C::access_denied, "x (os error 13)"}, {C::access_denied, "Windows no permitió el cambio: x (os error 13)"}},
        {{C::io_error, "y (os error 5)"}, {C::startup_failed, "error al acceder al registro: y (os error 5)"}},
        {{C::bad_hive, "t"}, {C::startup_failed, "error al acceder al registro: t"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startup_os_error(c.registry_error), c.error);
        EXPECT_EQ(ipc::error_reply(startup_os_error(c.registry_error)),
                  ipc::error_reply(c.error.code, c.error.message));
    }
    // The errors of the call itself, as the pipe shows them.
    EXPECT_EQ(ipc::error_reply(set_startup_enabled(inst, "m", false).error()),
              (ipc::Reply{ipc::Reply::Error{"bad_request", "identificador de programa de inicio no válido"}}));
}

TEST_F(Startup, DamagedHivesLeaveTheirEntriesOut) {
    fixture.add_user(ana, "ana");
    run_value(machine_run, RegValue::sz("App", "C:\\app.exe"));
    // The file keeps the right signature, "regf", but nothing valid follows, so a check of the
    // signature alone would accept it.
    std::ofstream(fixture.host("Users/ana/NTUSER.DAT"), std::ios::trunc) << "regf garbage";
    auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "m|run|App");
    // An unreadable hive is answered like a missing entry, not as a registry failure.
    auto r = set_startup_enabled(inst, std::string("u-") + ana + "|run|App", false);
    ASSERT_FALSE(r);
    EXPECT_THAT(r, vd::test::IsErrorWith(vd::ErrorCode::not_found, "ese programa de inicio ya no existe; actualiza la lista"));

    // The task behind the listing succeeds as well: one damaged user hive does not hide the
    // machine's entries.
    auto task = startup_list_task(inst);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->entries.size(), 1u);
}

}  // namespace
}  // namespace vd::optimize
