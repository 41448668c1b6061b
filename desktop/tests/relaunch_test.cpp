// The administrator relaunch: what pkexec is handed, and how the wait ends,
// against stand-ins for pkexec that behave as its manual says (the program
// runs in a cleared environment and pkexec ends with it; 126 and 127 are its
// own refusals).
#include "relaunch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "vd/test/temp_dir.hpp"

namespace vd::desktop {
namespace {

TEST(ElevatedArgv, HandsTheDisplayOverWithAbsolutePaths) {
    vd::test::TempDir home{"vd-relaunch-home"};
    home.touch(".Xauthority");
    const std::string h = home.path().string();
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> middle;  // between env and the ready socket
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{{"DISPLAY", ":3"}, {"XAUTHORITY", "/run/user/1000/xauth_abc"}}, {"DISPLAY=:3", "XAUTHORITY=/run/user/1000/xauth_abc"}},
        // X clients read ~/.Xauthority without the variable; root's home is another.
        {{{"DISPLAY", ":0"}, {"HOME", h}}, {"DISPLAY=:0", "XAUTHORITY=" + h + "/.Xauthority"}},
        {{{"DISPLAY", ":0"}, {"HOME", "/nonexistent"}}, {"DISPLAY=:0"}},
        {{{"DISPLAY", ":0"}, {"XAUTHORITY", "relative/auth"}}, {"DISPLAY=:0"}},
        // A bare Wayland name lies in the user's runtime folder.
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {"WAYLAND_DISPLAY=/run/user/1000/wayland-0"}},
        {{{"WAYLAND_DISPLAY", "/run/user/1000/wayland-1"}}, {"WAYLAND_DISPLAY=/run/user/1000/wayland-1"}},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, {}},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        std::vector<std::string> expected{"/usr/bin/pkexec", "/usr/bin/env"};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.push_back("VELDRIN_RELAUNCH_READY=/tmp/r/ready");
        expected.push_back("/opt/veldrin/veldrin");
        EXPECT_EQ(elevated_argv("/usr/bin/pkexec", "/opt/veldrin/veldrin", "/tmp/r/ready", lookup), expected)
            << testing::PrintToString(c.env);
    }
}

struct RelaunchTest : ::testing::Test {
    vd::test::TempDir dir{"vd-relaunch"};

    std::string script(const std::string& name, const std::string& body) {
        const auto path = dir / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    // pkexec as its manual describes it: the program runs with a cleared
    // environment and pkexec's exit code is the program's.
    std::string granting_pkexec() { return script("pkexec", "exec /usr/bin/env -i PATH=/usr/bin:/bin \"$@\"\n"); }
};

TEST_F(RelaunchTest, RefusalsEndTheWaitWithPkexecsCode) {
    for (int code : {126, 127}) {
        auto got = relaunch_elevated(script("pkexec", "exit " + std::to_string(code) + "\n"), "/opt/veldrin/veldrin");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, code);
    }
}

TEST_F(RelaunchTest, ACopyThatEndsWithoutAWindowIsNoSuccess) {
    const std::string copy = script("veldrin", "exit 0\n");
    auto got = relaunch_elevated(granting_pkexec(), copy);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, -1);
}

TEST_F(RelaunchTest, SucceedsOnceTheElevatedWindowSaysSoAndLeavesItRunning) {
    // The copy checks that it got the ready socket through the cleared
    // environment, says so, and stays until the test lets it go.
    const std::string release = (dir / "release").string();
    const std::string copy = script(
        "veldrin", "test -n \"$VELDRIN_RELAUNCH_READY\" || exit 3\n"
                   "python3 -c 'import os,socket; s=socket.socket(socket.AF_UNIX); "
                   "s.connect(os.environ[\"VELDRIN_RELAUNCH_READY\"]); s.send(b\"1\")' || exit 4\n"
                   "while [ ! -e '" + release + "' ]; do sleep 0.05; done\n");
    auto got = relaunch_elevated(granting_pkexec(), copy);
    std::ofstream(release).flush();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, 0);
}

TEST(RelaunchReady, TheVariableIsTakenOutOfTheEnvironment) {
    ::setenv("VELDRIN_RELAUNCH_READY", "/tmp/x/ready", 1);
    EXPECT_EQ(take_relaunch_ready_socket(), "/tmp/x/ready");
    EXPECT_EQ(std::getenv("VELDRIN_RELAUNCH_READY"), nullptr);
    EXPECT_EQ(take_relaunch_ready_socket(), std::nullopt);
    ::setenv("VELDRIN_RELAUNCH_READY", "relative", 1);
    EXPECT_EQ(take_relaunch_ready_socket(), std::nullopt);
    ::unsetenv("VELDRIN_RELAUNCH_READY");
}

}  // namespace
}  // namespace vd::desktop
