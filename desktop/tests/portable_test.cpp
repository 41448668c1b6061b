// The portable child slot: when a service program is started, how it is
// probed, and that stopping ends exactly the child this program started.
#include "portable.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands.hpp"
#include "headless.hpp"
#include "peer.hpp"
#include "pipe_client.hpp"
#include "vd/test/scoped_env.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::desktop {
namespace {

// The probe is a counter instead of a real connection: it reports a service from the probe
// numbered answer_from on. Tests set that number and then read probes to see how often the slot
// asked.
struct PortableTest : ::testing::Test {
    vd::test::TempDir dir{"vd-portable"};
    int probes = 0;
    // By default far beyond any number of probes a test makes, so no service is ever found.
    int answer_from = 1 << 30;  // the probe that first finds a service

    void SetUp() override {
        // The service stand-in records its arguments and stays until it is ended.
        const auto program = dir / "veldrin-service";
        // The script writes one argument per line. With exec, sleep takes over the shell's own
        // pid, so ending the child leaves no separate sleep behind.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                               << (dir / "args").string() << "'\nexec sleep 600\n";
        ::chmod(program.c_str(), 0755);
    }
    PortableService make() {
        // The lambda holds a pointer to the fixture, so the returned object must not outlive the
        // test.
        return PortableService(dir.path().string(), [this] { return ++probes >= answer_from; });
    }
    bool args_recorded() { return std::filesystem::exists(dir / "args"); }
};

// Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
// waited for still exists, so false also shows that it was reaped. The check for pid > 0 matters
// because 0 and negative numbers address process groups.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST_F(PortableTest, NoFlagNoProbeNoStart) {
    auto portable = make();
    portable.start();
    EXPECT_EQ(probes, 0);
    EXPECT_FALSE(portable.has_child());

    dir.mkdir("portable.flag");
    portable.start();
    EXPECT_EQ(probes, 0) << "a folder of that name does not count";
    EXPECT_FALSE(portable.has_child());
}

TEST_F(PortableTest, AServiceThatEndsAtOnceIsToldInWords) {
    dir.touch("portable.flag");
    struct Case { std::string says, told; };
    // The first case loses its earlier line, timestamp, coloured level and program name, leaving
    // only the message. The second writes to standard output, so both streams are read. The third
    // prints nothing.
    const std::vector<Case> cases = {
        {"printf 'arrancando\\n2026-12-19T17:34:29.188514Z \\033[31mERROR\\033[0m veldrin_service: "
         "/run/veldrin: Permiso denegado (os error 13)\\n' >&2",
         "El servicio portátil no pudo empezar: /run/veldrin: Permiso denegado (os error 13)"},
        {"echo 'sin cabecera de registro'", "El servicio portátil no pudo empezar: sin cabecera de registro"},
        {":", "El servicio portátil se cerró al empezar, sin decir por qué."},
    };
    for (const auto& c : cases) {
        const auto program = dir / "veldrin-service";
        std::ofstream(program) << "#!/bin/sh\n" << c.says << "\nexit 1\n";
        ::chmod(program.c_str(), 0755);
        auto portable = make();
        portable.start();
        EXPECT_EQ(portable.failure(), c.told) << c.says;
        EXPECT_FALSE(portable.has_child()) << "an ended child is not kept to be ended again";
        // A full round is one probe before the start and portable_probes after it; a child that
        // ends early must cut that short.
        EXPECT_LT(probes, portable_probes + 1);
        // The counter belongs to the fixture and would otherwise carry over into the next case.
        probes = 0;
    }
}

TEST_F(PortableTest, MissingServiceProgramStartsNothing) {
    dir.touch("portable.flag");
    std::filesystem::remove(dir / "veldrin-service");
    auto portable = make();
    portable.start();
    // The single probe is the one made before the start is tried.
    EXPECT_EQ(probes, 1) << "no probing for a service that never started";
    EXPECT_FALSE(portable.has_child());
}

TEST_F(PortableTest, AnsweringServiceIsLeftAlone) {
    dir.touch("portable.flag");
    answer_from = 1;
    auto portable = make();
    portable.start();
    EXPECT_EQ(probes, 1);
    EXPECT_FALSE(portable.has_child());
}

TEST_F(PortableTest, StartsTheServiceInConsoleModeAndEndsItOnStop) {
    dir.touch("portable.flag");
    answer_from = 3;  // the first probe finds nothing; the second after the start neither
    auto portable = make();
    portable.start();
    EXPECT_EQ(probes, 3) << "probing stops at the first answer";
    ASSERT_TRUE(portable.has_child());
    // Kept in a local because stop() clears the slot, and the pid is needed afterwards to see that
    // the process is gone.
    const int child = portable.child_pid();
    EXPECT_EQ(portable_service_pid(), child) << "the pipe client trusts it";
    // The counted probes do not wait for the script, so its file may appear only after start() has
    // returned.
    ASSERT_TRUE(test::wait_until([&] { return args_recorded(); }));
    std::ifstream in(dir / "args");
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args, "--console\n");

    portable.stop();
    EXPECT_FALSE(portable.has_child());
    EXPECT_FALSE(alive(child)) << "stop waits until the child has ended";
    EXPECT_EQ(portable_service_pid(), 0);
    portable.stop();  // nothing left to end
}

TEST_F(PortableTest, ProbesGiveUpAfterFifty) {
    dir.touch("portable.flag");
    auto portable = make();
    portable.start();
    EXPECT_EQ(probes, 1 + portable_probes);
    EXPECT_TRUE(portable.has_child()) << "the child stays to be ended on the way out";
    portable.stop();
}

TEST_F(PortableTest, RefusedRelaunchStartsThePortableServiceAgain) {
    dir.touch("portable.flag");
    // The probe before the start finds nothing and the first one after it answers, so start()
    // returns with a child.
    answer_from = 2;
    auto portable = make();
    portable.start();
    ASSERT_TRUE(portable.has_child());
    const int first = portable.child_pid();

    auto runtime = std::move(*async::Runtime::create(async::Runtime::Options{1}));
    int exits = 0;
    Ports ports = linux_ports([&](int) { ++exits; }, "/opt/veldrin/veldrin", platform::DriveMap(), &portable);
    // Replaces the real prompt with pkexec's code for a refused authorization.
    ports.relaunch_elevated = []() -> vd::Result<int, std::string> { return 126; };
    Dispatcher dispatcher(*runtime, ports);
    // The restart's first probe finds nothing, the next one the new child.
    answer_from = probes + 2;
    auto refused = run_command(dispatcher, "relaunch_as_admin", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No se concedieron los permisos de administrador.");
    EXPECT_FALSE(alive(first)) << "the old child was ended before the prompt";
    EXPECT_EQ(exits, 0);
    ASSERT_TRUE(portable.has_child()) << "the portable service runs again";
    const int second = portable.child_pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));

    // The dispatcher was built on this same ports object, and the second command must see the
    // replacement.
    ports.relaunch_elevated = []() -> vd::Result<int, std::string> { return 0; };
    // With code 0 the order of events is the same up to the prompt, but then the program exits
    // once instead of starting the service again.
    EXPECT_TRUE(run_command(dispatcher, "relaunch_as_admin", "{}"));
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(alive(second));
    EXPECT_FALSE(portable.has_child()) << "an accepted relaunch leaves the service to the new copy";
    runtime->shutdown();
}

}  // namespace
}  // namespace vd::desktop
