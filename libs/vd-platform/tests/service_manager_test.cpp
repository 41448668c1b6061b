/*
 * Checks how a program is installed, started, stopped and removed as a systemd service, without
 * touching the real system. The fixture gives each test a temporary folder with a unit directory
 * and a small script in place of systemctl, and points the manager's configuration at both. The
 * script and the tests share two files there: `state`, which decides what the script reports, and
 * `calls`, which logs each command. Tests act through the manager, then compare the files it wrote
 * and the commands it sent. Other tests call the unit text helpers directly, or listen on a socket
 * for the messages a service sends about itself.
 */
#include "vd/platform/service_manager.hpp"
#include "vd/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using vd::platform::ServiceDefinition;
using vd::platform::ServiceManager;
using vd::platform::ServiceManagerConfig;

namespace {

// Reads the whole file. A file that cannot be opened gives an empty string, so a missing file
// shows up as a failed comparison in the caller.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A stand-in for systemctl: records every call, keeps the unit's state in a
// file, and leaves a "stuck" service running whatever it is asked.
constexpr const char* fake_systemctl = R"(#!/usr/bin/env python3
import os, sys
here = os.path.dirname(os.path.abspath(__file__))
state_file = os.path.join(here, "state")
args = sys.argv[1:]
with open(os.path.join(here, "calls"), "a") as log:
    log.write(" ".join(args) + "\n")
state = open(state_file).read().strip() if os.path.exists(state_file) else "inactive"
if args[:1] == ["--version"]:
    print("systemd 252 (252.39-1~deb12u2)\n+PAM +AUDIT")
elif args[:1] == ["show"]:
    print("active" if state == "stuck" else state)
elif args[:1] == ["start"]:
    open(state_file, "w").write("active")
elif args[:1] == ["stop"] and state != "stuck":
    open(state_file, "w").write("inactive")
elif args[:1] == ["enable"] and os.path.exists(os.path.join(here, "refuse-enable")):
    sys.stderr.write("Failed to enable unit: Access denied\n")
    sys.exit(1)
)";

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.emplace("vd-svc");
        root = folder->path();
        std::filesystem::create_directory(root / "units");
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before it is made executable.
        std::ofstream(root / "systemctl") << fake_systemctl;
        ::chmod((root / "systemctl").c_str(), 0755);
        config.unit_dir = root / "units";
        config.systemctl = (root / "systemctl").string();
        config.poll_interval = std::chrono::milliseconds(10);
        // Short times keep the stuck service test quick: with a pause of 10 ms, a limit of 200 ms
        // leaves room for about 20 looks at the state.
        config.stop_timeout = std::chrono::milliseconds(200);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Returns the commands logged since the previous call and deletes the log, so each check sees
    // only its own step. With no log the result is empty, and removing a file that is not there is
    // no error.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::ifstream in(root / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::filesystem::remove(root / "calls");
        return out;
    }
    // Replaces the state from outside, as if the service had changed by itself. "stuck" is
    // reported as active and ignores stop.
    void set_state(const std::string& s) { std::ofstream(root / "state") << s; }

    // Optional because the folder is made in SetUp, not when the fixture is constructed.
    std::optional<vd::test::TempDir> folder;
    std::filesystem::path root;
    ServiceManagerConfig config;
    ServiceDefinition service{"VeldrinService",
                              "Veldrin: limpieza, optimización, seguridad y soporte. Si se detiene, Veldrin pierde esas funciones.",
                              "/opt/veldrin/bin/veldrin-service"};
};

}  // namespace

TEST(QuoteExecWord, QuotesOnlyWhenNeeded) {
    struct Case {
        std::string word, expected;
    };
    // Spaces, control characters, quotes, backslashes and the empty word need quoting. `%` and `$`
    // are doubled instead, quoted or not, because systemd expands both in ExecStart. In the last
    // case the C++ input holds a real tab, while the expected text holds a backslash and the
    // letter t.
    const std::vector<Case> cases = {
        {"/usr/bin/veldrin-service", "/usr/bin/veldrin-service"},
        {"/opt/Veldrin Suite/veldrin-service", "\"/opt/Veldrin Suite/veldrin-service\""},
        {"", "\"\""},
        {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
        {"/opt/100%/v$x", "/opt/100%%/v$$x"},
        {"/opt/tab\there", "\"/opt/tab\\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(vd::platform::quote_exec_word(c.word), c.expected) << c.word;
}

TEST(ParseSystemdVersion, ReadsTheNumber) {
    // The number after the word "systemd" counts, not the longer one in brackets. Text without it
    // gives 0.
    EXPECT_EQ(vd::platform::parse_systemd_version("systemd 252 (252.39-1~deb12u2)\n+PAM"), 252);
    EXPECT_EQ(vd::platform::parse_systemd_version("systemd 255 (255.4-1ubuntu8)"), 255);
    EXPECT_EQ(vd::platform::parse_systemd_version("nonsense"), 0);
}

TEST_F(ServiceManagerTest, InstallWritesEnablesStartsAndUpdates) {
    ServiceManager manager(config);
    ASSERT_TRUE(manager.install(service).has_value());
    const auto unit = read_file(config.unit_dir / "VeldrinService.service");
    // Each expected text ends with a newline, so a longer value such as `RestartSec=50` would not
    // pass for `RestartSec=5`.
    for (const char* line : {"Description=Veldrin: limpieza, optimización, seguridad y soporte. Si se detiene, "
                             "Veldrin pierde esas funciones.\n",
                             "ExecStart=/opt/veldrin/bin/veldrin-service\n", "Type=notify\n",
                             "Restart=on-failure\n", "RestartSec=5\n", "StartLimitIntervalSec=0\n",
                             // a stop after a server failure exits with 1 and is final
                             "RestartPreventExitStatus=1\n",
                             // room for every connection the server admits
                             "LimitNOFILE=65536\n",
                             "WantedBy=multi-user.target\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
    }
    EXPECT_EQ(unit.find("RestartSteps"), std::string::npos) << "systemd 252 does not know it";
    struct stat st{};
    ASSERT_EQ(::stat((config.unit_dir / "VeldrinService.service").c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also carries. The mode must not depend on
    // the umask of whoever runs the install.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The order matters: the version decides what goes into the unit, and systemd must reload
    // before it can enable a unit it has not seen. The state is asked before the start because a
    // running service is left alone. Here no state file exists yet, so the script answers
    // "inactive".
    EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "daemon-reload", "enable VeldrinService.service",
                                                 "show --property=ActiveState --value VeldrinService.service",
                                                 "start --no-block VeldrinService.service"}));

    // A second install rewrites the unit and does not start a running service again.
    service.program = "/opt/Veldrin Suite/veldrin-service";
    // The first install made the script record "active", and that is what this one finds.
    ASSERT_TRUE(manager.install(service).has_value());
    EXPECT_NE(read_file(config.unit_dir / "VeldrinService.service")
                  .find("ExecStart=\"/opt/Veldrin Suite/veldrin-service\"\n"),
              std::string::npos);
    auto second = calls();
    EXPECT_EQ(std::count(second.begin(), second.end(), "start --no-block VeldrinService.service"), 0);
    // No temporary file may remain next to the unit once the install is done.
    EXPECT_FALSE(std::filesystem::exists(config.unit_dir / "VeldrinService.service.tmp"));
}

TEST_F(ServiceManagerTest, NewerSystemdGetsRestartSteps) {
    // Rendering takes the version as an argument, so the newer form can be tested although the
    // script reports 252.
    auto unit = vd::platform::render_unit(service, 254);
    EXPECT_NE(unit.find("RestartSteps=2\nRestartMaxDelaySec=30\n"), std::string::npos);
}

TEST_F(ServiceManagerTest, FailuresAreReported) {
    {   // the unit folder is missing: the manager cannot be reached
        // Each block changes a copy, which leaves the fixture's configuration valid for the next
        // one.
        auto c = config;
        c.unit_dir = root / "missing";
        auto r = ServiceManager(c).install(service);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with(
            "No se pudo abrir el Administrador de servicios (¿ejecutas como administrador?): "))
            << r.error().message;
    }
    {   // systemctl cannot be run
        auto c = config;
        c.systemctl = (root / "no-such-systemctl").string();
        auto r = ServiceManager(c).start(service.name);
        ASSERT_FALSE(r.has_value());
    }
    {   // a refused step ends the action with systemctl's own words; the unit stays
        // While this file exists the script refuses `enable` with exit code 1 and a line on
        // standard error. The unit is written before that step, so it is already there when the
        // install fails.
        std::ofstream(root / "refuse-enable") << "";
        auto r = ServiceManager(config).install(service);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find("Access denied"), std::string::npos) << r.error().message;
        EXPECT_TRUE(std::filesystem::exists(config.unit_dir / "VeldrinService.service"));
    }
}

TEST_F(ServiceManagerTest, StartStopAndUninstall) {
    ServiceManager manager(config);
    // Without a unit file, uninstall succeeds and runs no systemctl command at all, while start
    // treats the same situation as an error.
    EXPECT_TRUE(manager.uninstall(service.name).has_value()) << "nothing to remove is done";
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(manager.start(service.name).has_value()) << "not installed";

    ASSERT_TRUE(manager.install(service).has_value());
    // Throws away the commands of the install so that the next check sees only those of the start.
    calls();
    EXPECT_TRUE(manager.start(service.name).has_value());
    EXPECT_EQ(calls(), (std::vector<std::string>{"show --property=ActiveState --value VeldrinService.service"}))
        << "a running service is not started again";

    ASSERT_TRUE(manager.stop(service.name).has_value());
    auto stop_calls = calls();
    // The stop is sent with `--no-block`, so systemctl returns at once and the manager has to
    // watch the state itself.
    EXPECT_EQ(std::count(stop_calls.begin(), stop_calls.end(), "stop --no-block VeldrinService.service"), 1);
    ASSERT_TRUE(manager.stop(service.name).has_value());
    EXPECT_EQ(calls().size(), 1u) << "a stopped service is only asked for its state";

    // From here stop requests have no effect and the state stays active, so uninstall has to wait
    // out its full limit.
    set_state("stuck");
    auto start = std::chrono::steady_clock::now();
    auto r = manager.uninstall(service.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "El servicio no se detuvo a tiempo.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, config.stop_timeout);
    // Removing the unit of a service that still runs would leave a process that can no longer be
    // managed by name; the uninstall gives up before that.
    EXPECT_TRUE(manager.installed(service.name)) << "the registration stays";

    set_state("active");
    ASSERT_TRUE(manager.uninstall(service.name).has_value());
    EXPECT_FALSE(manager.installed(service.name));
    auto last = calls();
    // The reload must come after the unit file is gone, or systemd would keep the old definition
    // loaded. The log read here covers both uninstalls, and its last entry belongs to the
    // successful one.
    EXPECT_EQ(last.back(), "daemon-reload");
    EXPECT_NE(std::find(last.begin(), last.end(), "disable VeldrinService.service"), last.end());
}

TEST_F(ServiceManagerTest, UnitPassesSystemdAnalyzeVerify) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
    // ExecStart must name a real program for the check.
    service.program = "/bin/true";
    const auto unit = root / "VeldrinService.service";
    std::ofstream(unit) << vd::platform::render_unit(service, 252);
    const std::string out = (root / "verify.out").string();
    std::string cmd_unit = unit.string();
    pid_t pid = ::fork();
    // The child only redirects both output streams to the file and replaces itself. If that fails,
    // `_exit` ends it with 127 without running the test program's exit handlers a second time.
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl("/usr/bin/systemd-analyze", "systemd-analyze", "verify", "--man=no", cmd_unit.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read only after waitpid, when the child has finished writing.
    const auto text = read_file(out);
    // A missing bus connection says nothing about the unit, so it skips the test. Both words are
    // required, so that other failures still count.
    if (text.find("Failed to") != std::string::npos && text.find("bus") != std::string::npos)
        GTEST_SKIP() << "systemd-analyze needs a running systemd here: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    // systemd-analyze puts the unit's file name before a complaint about it. Looking for that also
    // catches warnings that leave the exit code at 0.
    EXPECT_EQ(text.find(".service:"), std::string::npos) << text;
}

TEST(Notify, ReportsReadyAndStoppingOverNotifySocket) {
    ::unsetenv("NOTIFY_SOCKET");
    // The variable is removed first because the tests may themselves run under a service manager
    // that sets it.
    EXPECT_FALSE(vd::platform::started_by_service_manager());
    EXPECT_FALSE(vd::platform::notify_ready().has_value()) << "nobody to tell";

    const vd::test::TempDir folder{"vd-notify"};
    const std::filesystem::path dir = folder.path();
    const auto path = (dir / "notify").string();
    // A datagram socket keeps message borders: each recv returns exactly one notification, even
    // with two waiting.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // The socket must be bound before anything is sent, since binding creates the path that the
    // sender looks up. Sent messages then wait in its queue, so one thread can send first and
    // receive later.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    EXPECT_TRUE(vd::platform::started_by_service_manager());
    ASSERT_TRUE(vd::platform::notify_ready().has_value());
    ASSERT_TRUE(vd::platform::notify_stopping().has_value());
    char buf[64] = {};
    auto n = ::recv(fd, buf, sizeof buf - 1, 0);
    // recv returns -1 on failure; that becomes length 0 and a failed comparison instead of a huge
    // string.
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "READY=1");
    n = ::recv(fd, buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "STOPPING=1");
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd);
    // Closing a bound socket leaves its file behind, so it is removed with the folder.
    std::filesystem::remove_all(dir);
}

TEST_F(ServiceManagerTest, ThePolicyFileComesAndGoesWithTheUnit) {
    // Neither of the two levels exists, so the install has to create the whole path.
    config.policy_dir = root / "polkit" / "actions";  // not there yet: made on install
    service.policy_file = "org.veldrin.service.policy";
    service.policy_text = "<policyconfig/>\n";
    const auto policy = config.policy_dir / service.policy_file;
    ServiceManager manager(config);

    ASSERT_TRUE(manager.install(service).has_value());
    EXPECT_EQ(read_file(policy), service.policy_text);
    struct stat st{};
    ASSERT_EQ(::stat(policy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "polkitd reads it";
    service.policy_text = "<policyconfig>2</policyconfig>\n";
    ASSERT_TRUE(manager.install(service).has_value());
    EXPECT_EQ(read_file(policy), service.policy_text) << "rewritten";

    // The install left the state at "active"; with "inactive" the uninstall has nothing to stop.
    set_state("inactive");
    ASSERT_TRUE(manager.uninstall(service.name, service.policy_file).has_value());
    EXPECT_FALSE(std::filesystem::exists(policy));
    EXPECT_FALSE(manager.installed(service.name));

    // A policy file left behind without its unit still goes.
    std::ofstream(policy) << "x";
    // The unit is already gone here, so its absence must not end the uninstall before the policy
    // file is handled.
    ASSERT_TRUE(manager.uninstall(service.name, service.policy_file).has_value());
    EXPECT_FALSE(std::filesystem::exists(policy));
}
