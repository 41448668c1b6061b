/*
 * Checks how the service state is put together at start and how it is let go at the end. Most
 * tests prepare a temporary folder and environment variables, call build_service_state and read
 * the members of the result. Files and variables must be in place before that call, because the
 * drive map and the stored settings are read in it. The rules for reading the management file are
 * tested apart, on plain strings. The last test runs the management loop until its signal and then
 * checks that nothing still holds the state.
 */
#include "state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include "data_dir.hpp"
#include "manage_store.hpp"
#include "service_fixture.hpp"
#include "vd/test/scoped_env.hpp"
#include "vd/test/temp_dir.hpp"
#include "vd/async/runtime.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using vd::test::TempDir;
using vd::test::write_file;

using vd::test::ScopedEnv;

// Reading is all or nothing: a text with one bad part gives the defaults for everything, even for
// parts that were good. Absent top-level members keep their defaults, unknown ones are ignored,
// and a day count out of range is corrected rather than refused.
TEST(ManageStore, ReadingRules) {
    ManageStore defaults;
    // Fixes the defaults, since the rejected rows below are compared with them and would otherwise
    // pass with whatever the defaults became.
    ASSERT_EQ(defaults.settings, (ipc::ManageSettings{false, false, 7}));
    // Makes an expected store from the defaults plus the given changes, so a row lists only what
    // differs.
    auto with = [](auto change) {
        ManageStore s;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
        ManageStore expected;
    };
    // Days are held to 1 to 90: 0 becomes 1 and 365 becomes 90. The third row has valid settings
    // with 3 days, but the comma after the object makes the whole text invalid, so the result has
    // 7.
    const Case cases[] = {
        {"settings only, days 0",
         R"({"settings":{"remote_enabled":true,"auto_clean":true,"auto_days":0}})",
         with([](auto& s) { s.settings = {true, true, 1}; })},
        {"days above 90", R"({"settings":{"remote_enabled":true,"auto_clean":true,"auto_days":365}})",
         with([](auto& s) { s.settings = {true, true, 90}; })},
        {"comma after the object", R"({"settings":{"remote_enabled":true,"auto_clean":true,"auto_days":3}},)",
         defaults},
        {"everything",
         "{\n  \"settings\": {\n    \"remote_enabled\": false,\n    \"auto_clean\": true,\n    \"auto_days\": 14\n  },\n"
         "  \"anchor_at\": 100,\n  \"last_auto_at\": null,\n  \"last_auto_freed\": 5,\n"
         "  \"log\": [\n    {\n      \"at\": 9,\n      \"kind\": \"auto_clean\",\n      \"ok\": true,\n"
         "      \"detail\": \"5 bytes liberados\"\n    }\n  ],\n  \"extra\": 1\n}",
         with([](auto& s) {
             // `last_auto_at` is null in the text, which reads the same as leaving it out, and
             // `extra` is unknown, so neither appears here.
             s.settings = {false, true, 14};
             s.anchor_at = 100;
             s.last_auto_freed = 5;
             s.log = {{9, "auto_clean", true, "5 bytes liberados"}};
         })},
        {"log only", R"({"log":[{"at":1,"kind":"k","ok":false,"detail":"d"}]})",
         with([](auto& s) { s.log = {{1, "k", false, "d"}}; })},
        {"settings missing a member", R"({"settings":{"remote_enabled":true,"auto_clean":true}})", defaults},
        {"log entry missing detail", R"({"log":[{"at":1,"kind":"k","ok":false}]})", defaults},
        {"repeated key", R"({"anchor_at":1,"anchor_at":2})", defaults},
        {"wrong type", R"({"last_auto_freed":"5"})", defaults},
        {"byte-order mark", "\xEF\xBB\xBF{}", defaults},
        {"not an object", "[]", defaults},
        {"empty", "", defaults},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_manage_store(c.text), c.expected) << c.name;
}

TEST(ManageStore, MissingFileGivesDefaults) {
    TempDir dir;
    // A missing file is the normal first start, not an error.
    EXPECT_EQ(load_manage_store(dir / "management.json"), ManageStore{});
    write_file(dir / "management.json", R"({"settings":{"remote_enabled":true,"auto_clean":false,"auto_days":7}})");
    EXPECT_TRUE(load_manage_store(dir / "management.json").settings.remote_enabled);
}

// COMPUTERNAME comes before HOSTNAME, and "equipo" is used when neither is set.
TEST(ServiceState, DeviceName) {
    struct Case {
        const char* computer;
        const char* host;
        std::string expected;
    };
    // An empty COMPUTERNAME still counts as set and gives an empty name. One that isn't valid
    // UTF-8, such as the single byte FF, is passed over and HOSTNAME is used.
    const Case cases[] = {
        {"PC-ANA", "host", "PC-ANA"}, {nullptr, "host", "host"}, {"", "host", ""},
        {nullptr, nullptr, "equipo"}, {"\xFF", "host", "host"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("COMPUTERNAME", c.computer);
        ScopedEnv b("HOSTNAME", c.host);
        EXPECT_EQ(device_name_from_env(), c.expected);
    }
}

// The variable wins over the file unless it is blank, and both are trimmed. A file that can't be
// read as expected gives no address, and the state is built all the same.
TEST(ServerAddress, TheConnectionStartsFromTheVariableElseFromServerJson) {
    struct Case {
        const char* env;
        const char* file;  // nullptr: no server.json
        std::optional<std::string> expected;
    };
    // A byte-order mark and unknown members are accepted here, unlike the mark in the management
    // file. Text after the object, a repeated `url`, a value that isn't a string or a top-level
    // array each leave the address unset.
    const Case cases[] = {
        {" https://a.example ", R"({"url":"https://b.example"})", "https://a.example"},
        {"   ", R"({"url":" https://b.example\n"})", "https://b.example"},
        {nullptr, "\xEF\xBB\xBF{\"url\":\"https://b.example\",\"x\":[1]}", "https://b.example"},
        {nullptr, R"({"url":"https://b.example"} x)", std::nullopt},
        {nullptr, R"({"url":"  "})", std::nullopt},
        {nullptr, R"({"url":5})", std::nullopt},
        {nullptr, R"({"url":"https://b.example","url":"https://c.example"})", std::nullopt},
        {nullptr, R"(["https://b.example"])", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so a server.json from an earlier row can't answer for one
        // that has none.
        TempDir dir;
        ScopedEnv env("VELDRIN_SERVER", c.env);
        if (c.file) write_file(dir / "server.json", c.file);
        auto state = build_service_state(dir.path());
        EXPECT_EQ(state->server->server_url(), c.expected) << (c.file ? c.file : "(no file)");
    }
}

// A drive must map to an absolute folder. When the map is wrong the service starts with no drives
// at all, so cleaning has nothing to work on, rather than guessing a folder.
TEST(ServiceState, AWrongDriveMapMaintainsNothing) {
    TempDir dir;
    ScopedEnv drives("VELDRIN_DRIVES", "C=relative/folder");
    fs::path data = dir / "data";
    fs::create_directories(data);
    auto state = build_service_state(data);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->installation->drive_roots().empty()) << "never falls back to C: on /";
    EXPECT_TRUE(state->installation->drives().drives().empty());
}

TEST(ServiceState, BuiltFromTheDataDirectoryAndTheDriveMap) {
    TempDir dir;
    fs::create_directories(dir / "c");
    fs::create_directories(dir / "e");
    // The letters are out of order on purpose for the check below, and F shares E's folder but is
    // marked removable.
    ScopedEnv drives("VELDRIN_DRIVES", ("E=" + (dir / "e").string() + ",C=" + (dir / "c").string() + ",F=" +
                                        (dir / "e").string() + ":removable")
                                           .c_str());
    // With both system variables unset, the Users and Windows folders checked below come from the
    // defaults on C:.
    ScopedEnv system_drive("SystemDrive", nullptr);
    ScopedEnv system_root("SystemRoot", nullptr);
    fs::path data = dir / "data";
    fs::create_directories(data);
    write_file(data / "management.json", R"({"settings":{"remote_enabled":true,"auto_clean":true,"auto_days":0}})");

    auto state = build_service_state(data);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->data_dir, data);
    EXPECT_EQ(state->manage_file, data / "management.json");
    // The 0 days in the file became 1, so the build applies the same limits as the parser.
    EXPECT_EQ(state->manage.settings, (ipc::ManageSettings{true, true, 1}));
    // Sorted by letter, whatever the order in the map, and without F: a removable drive is not
    // among the roots to maintain.
    EXPECT_EQ(state->installation->folders().drive_roots, (std::vector<std::string>{"C:\\", "E:\\"}));
    EXPECT_EQ(state->installation->users_dir(), "C:\\Users");
    EXPECT_EQ(state->installation->windows_dir(), "C:\\Windows");
    ASSERT_TRUE(state->history);
    // The history file is created at start, before any operation is recorded.
    EXPECT_TRUE(fs::exists(data / "history.jsonl"));
    EXPECT_FALSE(state->maintenance_lock.locked());
    EXPECT_FALSE(state->summary_cache.stored().has_value());
    // Two seconds of slack, since the clock moves between the build and this line.
    EXPECT_NEAR(static_cast<double>(state->started_at), static_cast<double>(unix_now()), 2.0);
}

// The data folder is made first, by one function, with its own mode: the
// parts that put files in it must not make it with the umask's.
TEST(ServiceState, TheDataFolderIsMadeWithItsModeWhateverTheUmask) {
    TempDir dir;
    fs::create_directories(dir / "c");
    ScopedEnv drives("VELDRIN_DRIVES", ("C=" + (dir / "c").string()).c_str());
    const fs::path data = dir / "nuevo" / "data";
    // With a umask of 0 nothing is masked, so a folder made with the usual open mode would show as
    // 0777. The umask belongs to the whole process, so it is put back right after the build,
    // before an assertion can leave the test early.
    const mode_t old = ::umask(0);
    auto state = build_service_state(data);
    ::umask(old);
    ASSERT_TRUE(state);
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The parent didn't exist either, and it must get the same mode as the data folder.
    ASSERT_EQ(::stat((dir / "nuevo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Shows that the loop stops when told to and keeps no share of the state, which would otherwise
// outlive the service.
TEST(ServiceState, ManagementLoopEndsWithTheShutdownSignalAndLetsGo) {
    testing::ServiceFixture f;
    async::ShutdownSignal signal;
    std::weak_ptr<ServiceState> watch = f.state;
    // Subscribed before the thread that raises the signal starts.
    auto loop = management_loop(f.state, signal.subscribe());
    // The signal comes from another thread because block_on holds this one until the loop ends.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        signal.raise();
    });
    f.runtime->block_on(std::move(loop));
    stopper.join();
    // A scan still running would be told to stop.
    ASSERT_NE(f.state->security, nullptr);
    EXPECT_TRUE(f.state->security->cancel_flag()->load());
    // This drops the fixture's own share. If the loop or a task it started still had one, the weak
    // pointer would not expire.
    f.state.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vd::service
