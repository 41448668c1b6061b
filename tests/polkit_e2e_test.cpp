// Who may change the machine, through the real service program: a client
// that drops to uid 65534 (nobody) before it connects makes one call of
// each feature; a stand-in polkit on a private system bus decides whose
// session is active. The machine's own bus and polkit are never touched.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vd/ipc/client.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/test/private_bus.hpp"
#include "vd/test/service_process.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd {
namespace {

namespace fs = std::filesystem;
using ipc::Call;
using ipc::Reply;

constexpr std::uint32_t kNobody = 65534;
constexpr std::string_view kNeedsAdmin =
    "Esta función necesita que Veldrin se ejecute como administrador. Reinicia la aplicación como administrador.";

struct FeatureCall {
    const char* feature;
    std::string action;  // the polkit action; empty for a call anyone may make
    Call call;
};

// One call of each feature, and one that only looks.
std::vector<FeatureCall> feature_calls() {
    using S = ipc::SecurityCall;
    return {
        {"cleaning", "org.veldrin.service.cleaning", {Call::CleanRun{{"user_temp"}}}},
        {"optimisation", "org.veldrin.service.optimisation", {Call::OptimizeApply{{"disable_broken_startup"}}}},
        {"security", "org.veldrin.service.security", {S{S::CheckPath{"C:\\Users"}}}},
        {"history", "org.veldrin.service.history", {ipc::HistoryCall{ipc::HistoryCall::Clear{}}}},
        {"management", "org.veldrin.service.management", {ipc::ManageCall{ipc::ManageCall::Set{false, false, 7}}}},
        {"support", "org.veldrin.service.support", {ipc::SupportCall{ipc::SupportCall::List{}}}},
        {"admin", "org.veldrin.service.admin", {ipc::ServerCall{ipc::ServerCall::Set{std::nullopt}}}},
        {"look", "", {Call::Status{}}},
    };
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each call's error code ("" for an answer that is no error), made by a
// child that is uid 65534 before it connects. The child's pid comes back too.
struct AsNobody {
    pid_t pid = -1;
    std::vector<std::string> codes;
};

AsNobody call_as_nobody(const std::string& endpoint, const std::vector<FeatureCall>& calls) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    AsNobody result;
    result.pid = ::fork();
    if (result.pid == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(2);
        auto client = ipc::Client::connect(endpoint);
        if (!client) ::_exit(3);
        std::string lines;
        std::uint64_t id = 0;
        for (const auto& c : calls) {
            std::string body;
            ipc::write_request(ipc::Request{++id, c.call}, body);
            auto text = client->call(body);
            if (!text) ::_exit(4);
            auto response = ipc::read_response(*text);
            if (!response) ::_exit(5);
            const auto* error = std::get_if<Reply::Error>(&response->reply.value);
            lines += (error ? error->code : std::string()) + "\n";
        }
        ssize_t ignored = ::write(out[1], lines.data(), lines.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(result.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client child failed: " << status;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        result.codes.push_back(text.substr(at, nl - at));
    return result;
}

std::string code_of(const Reply& reply) {
    const auto* error = std::get_if<Reply::Error>(&reply.value);
    return error ? error->code : std::string();
}

class PolkitEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to become uid 65534";
        // The test's own bus must be the only one the service sees.
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // uid 65534 must reach the socket inside the test's folder.
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(temp_file.parent_path());
        std::ofstream(temp_file) << "viejo";
        // Old enough for any cleaning rule.
        const struct timespec old[2] = {{0, 0}, {0, 0}};
        ::utimensat(AT_FDCWD, temp_file.c_str(), old, 0);
    }

    std::string endpoint() const { return (dir.path() / "svc" / "veldrin.sock").string(); }
    std::unique_ptr<test::ServiceProcess> start(const std::string& bus_address) {
        auto service = std::make_unique<test::ServiceProcess>(
            VD_SERVICE_PROGRAM_PATH(), dir.path() / "svc", dir.path() / "c",
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address});
        ::chmod((dir.path() / "svc").c_str(), 0755);
        return service;
    }
    static std::string VD_SERVICE_PROGRAM_PATH() {
        const char* program = std::getenv("VD_SERVICE_PROGRAM");
        return program ? program : "";
    }

    test::TempDir dir{"vd-polkit-e2e"};
    fs::path temp_file = dir.path() / "c" / "Users" / "ana" / "AppData" / "Local" / "Temp" / "viejo.tmp";
};

TEST_F(PolkitEndToEnd, OnlyTheActiveSessionsUserActsWithoutAPassword) {
    test::PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.running());
    test::BusAuthority polkit(bus.address(), 1000);  // someone else's session is the active one
    ASSERT_TRUE(polkit.ready());
    polkit.set_admin_actions({"org.veldrin.service.admin"});
    auto service = start(bus.address());
    ASSERT_TRUE(service->connect());
    const auto calls = feature_calls();

    // Another user's session: nobody may only look.
    auto refused = call_as_nobody(endpoint(), calls);
    ASSERT_EQ(refused.codes.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(refused.codes[i], calls[i].action.empty() ? "" : "needs_admin") << calls[i].feature;
    }
    EXPECT_TRUE(fs::exists(temp_file)) << "nothing was cleaned";
    // The refused calls are recorded as refused calls are.
    const std::string history = read_all(dir.path() / "svc" / "data" / "history.jsonl");
    EXPECT_NE(history.find("\"action\":\"Limpieza de archivos\""), std::string::npos) << history;
    EXPECT_NE(history.find(std::string(kNeedsAdmin)), std::string::npos) << history;
    // Asked about nobody, as the kernel named it, never the status call.
    const auto asked = polkit.asked();
    ASSERT_EQ(asked.size(), calls.size() - 1);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].action, calls[i].action);
        EXPECT_EQ(asked[i].uid, static_cast<std::int32_t>(kNobody));
        EXPECT_EQ(asked[i].pid, static_cast<std::uint32_t>(refused.pid));
        EXPECT_EQ(asked[i].pidfd_pid, refused.pid) << "named by a pidfd";
        EXPECT_NE(asked[i].start_time.value_or(0), 0u);
        EXPECT_EQ(asked[i].flags, 1u) << "the session's agent may ask for a password";
    }

    // nobody's own session is the active one: every feature, no admin call.
    polkit.set_active_uid(kNobody);
    auto allowed = call_as_nobody(endpoint(), calls);
    ASSERT_EQ(allowed.codes.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].action == "org.veldrin.service.admin") {
            EXPECT_EQ(allowed.codes[i], "needs_admin") << "no administrator's password";
        } else {
            EXPECT_NE(allowed.codes[i], "needs_admin") << calls[i].feature;
        }
    }
    EXPECT_EQ(allowed.codes[0], "") << "clean_run answered";
    EXPECT_FALSE(fs::exists(temp_file)) << "cleaned for the active session's user";
}

TEST_F(PolkitEndToEnd, WithoutABusOnlyRootActs) {
    auto service = start("unix:path=" + (dir.path() / "no-bus").string());
    ASSERT_TRUE(service->connect());
    const std::vector<FeatureCall> clean = {feature_calls()[0]};
    auto nobody = call_as_nobody(endpoint(), clean);
    ASSERT_EQ(nobody.codes, std::vector<std::string>{"needs_admin"});
    EXPECT_TRUE(fs::exists(temp_file));
    // The test's own connection is root's.
    EXPECT_EQ(code_of(service->call(clean[0].call)), "");
    EXPECT_FALSE(fs::exists(temp_file));
}

}  // namespace
}  // namespace vd
