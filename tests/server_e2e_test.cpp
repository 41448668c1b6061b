// veldrin-service in console mode, driven over its socket, talking to a
// real HTTPS server on 127.0.0.1 that only a throwaway authority vouches for.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "peer_world.hpp"
#include "vd/ipc/client.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/server/connection.hpp"
#include "vd/server/device_key.hpp"

// POSIX leaves this variable for the program to declare; Service copies it to build the child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vd::server::test;
using vd::ipc::Call;
using vd::ipc::Reply;

// The service program in console mode on a private socket and data folder,
// its output in a file; ended with SIGINT (SIGKILL when it hangs).
class Service {
public:
    // Without VD_SERVICE_PROGRAM nothing is started and pid_ stays -1, so connect() gives nullopt
    // and the destructor does nothing. The environment and the log path are built before the fork,
    // which leaves the child only plain system calls to make between fork and exec.
    Service(const fs::path& folder, std::map<std::string, std::string> settings) : socket_(folder / "veldrin.sock") {
        const char* program = std::getenv("VD_SERVICE_PROGRAM");
        if (program == nullptr) return;
        std::map<std::string, std::string> env;
        // Entries are split at the first '=', so a value may hold more of them: "A=b=c" becomes A
        // with "b=c". Of a repeated name, emplace keeps the first.
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string_view::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
        // Whatever the shell running the tests has set here must not reach the service; the
        // settings below may put the last two back.
        for (const char* name : {"NOTIFY_SOCKET", "VELDRIN_SERVER", "VELDRIN_CA_FILE"}) env.erase(name);
        fs::create_directories(folder / "c");
        env["VELDRIN_ENDPOINT"] = socket_.string();
        env["VELDRIN_DRIVES"] = "C=" + (folder / "c").string();
        env["NO_COLOR"] = "1";
        // Applied last, so a test's setting replaces both an inherited value and the defaults
        // above.
        for (auto& [k, v] : settings) env[k] = v;
        std::vector<std::string> entries;
        for (auto& [k, v] : env) entries.push_back(k + "=" + v);
        // envp only points into the strings of entries, so entries must be complete by now and
        // stay untouched until the exec.
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = (folder / "service.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // O_TRUNC means a later service in the same folder starts the log afresh. When the
            // open fails, the child goes on writing to the test's own output.
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
            char arg1[] = "--console";
            char* argv[] = {const_cast<char*>(program), arg1, nullptr};
            ::execve(program, argv, envp.data());
            ::_exit(127);
        }
    }
    // Allows 2000 waits of 5 ms, about 10 s, for an orderly end. exited() also reaps the child, so
    // the blocking waitpid is needed only after SIGKILL.
    ~Service() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        for (int i = 0; i < 2000 && !exited(); ++i) ::usleep(5000);
        if (!exited()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Connected once the service listens; the loop only bounds a service that never does.
    std::optional<vd::ipc::Client> connect() {
        // About 10 s of retries. Calling exited() on each pass ends the loop early when the
        // program could not be run or died at the start.
        for (int i = 0; i < 2000 && pid_ > 0 && !exited(); ++i) {
            auto client = vd::ipc::Client::connect(socket_.string());
            if (client) return std::move(*client);
            ::usleep(5000);
        }
        return std::nullopt;
    }

private:
    // waitpid reports an ended child just once and fails for it afterwards, so the result is kept
    // in reaped_ for later calls.
    bool exited() {
        if (reaped_) return true;
        reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        return reaped_;
    }
    fs::path socket_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Sends one request and decodes its answer. A failure is recorded with EXPECT and yields an empty
// Reply, so the caller's own checks still run. The ids keep counting across clients and services
// because the counter is static.
Reply call(vd::ipc::Client& client, Call c) {
    static std::uint64_t next_id = 1;
    std::string text;
    vd::ipc::write_request(vd::ipc::Request{next_id++, std::move(c)}, text);
    auto answer = client.call(text);
    EXPECT_TRUE(answer) << "no answer";
    if (!answer) return Reply{};
    auto response = vd::ipc::read_response(*answer);
    EXPECT_TRUE(response) << *answer;
    return response ? response->reply : Reply{};
}

// Asks the service to test its server. get_if keeps a reply of another type from throwing: the
// failure is recorded and a default status comes back.
vd::ipc::ServerStatus check(vd::ipc::Client& client) {
    auto reply = call(client, Call{vd::ipc::ServerCall{vd::ipc::ServerCall::Check{}}});
    EXPECT_TRUE(std::holds_alternative<vd::ipc::ServerStatus>(reply.value));
    auto* status = std::get_if<vd::ipc::ServerStatus>(&reply.value);
    return status ? *status : vd::ipc::ServerStatus{};
}

// The run folder belongs to the world, so services started one after another in a test share the
// socket path, the C drive folder and the data folder.
struct E2eWorld : World {
    fs::path folder = dir.path() / "run";
    // With nullopt, VELDRIN_SERVER is left out altogether; since Service also erases the inherited
    // one, the address has to come from somewhere else, such as server.json.
    std::map<std::string, std::string> settings(std::optional<std::string> server) const {
        std::map<std::string, std::string> s{{"VELDRIN_DATA_DIR", data.string()},
                                             {"VELDRIN_CA_FILE", ca_file.string()}};
        if (server) s["VELDRIN_SERVER"] = *server;
        return s;
    }
};

void serve_health(HttpsPeer& peer) {
    peer.get("/v1/health", [](auto&, httplib::Response& res) { res.set_content("{}", "application/json"); });
}

TEST(ServerE2e, CheckReportsOkRefusedAndTls) {
    // Service stays silent about a missing program, so it is checked here, where the cause is
    // plain.
    ASSERT_NE(std::getenv("VD_SERVICE_PROGRAM"), nullptr);
    E2eWorld w;
    HttpsPeer trusted(w.server_cert());
    serve_health(trusted);
    trusted.start();
    // A peer whose certificate comes from an authority the service does not trust.
    Authority stranger("Otra CA");
    HttpsPeer untrusted(stranger.issue("IP:127.0.0.1,DNS:localhost"));
    serve_health(untrusted);
    untrusted.start();
    RefusingPort refusing;
    const std::string refused_address = "https://127.0.0.1:" + std::to_string(refusing.port);

    struct Case {
        std::string address;
        const char* kind;
        std::string message;
    };
    const Case cases[] = {
        {trusted.address(), "ok", "El servidor responde."},
        {refused_address, "refused", local_refused(refused_address)},
        {untrusted.address(), "tls", tls_text(untrusted.address())},
    };
    for (const auto& c : cases) {
        // The address is handed over at exec, so each case needs its own process. The destructor
        // ends it at the close of the pass, before the next one listens on the same socket path.
        Service service(w.folder, w.settings(c.address));
        auto client = service.connect();
        ASSERT_TRUE(client) << "the service did not start listening";
        auto status = check(*client);
        EXPECT_EQ(status.url, c.address);
        EXPECT_EQ(status.source, "env");
        EXPECT_TRUE(status.configured);
        EXPECT_EQ(status.kind, c.kind) << c.address;
        EXPECT_EQ(status.message, c.message) << c.address;
        // kind is a char pointer; without the string_view the comparison would be between
        // addresses, not texts.
        EXPECT_EQ(status.reachable, std::string_view(c.kind) == "ok");
        // A latency is expected only when the server answered; the refused and tls cases must
        // leave it empty.
        EXPECT_EQ(status.latency_ms.has_value(), std::string_view(c.kind) == "ok");
    }
    // One case points at the trusted peer, and its single check must cause a single request.
    EXPECT_EQ(trusted.seen().size(), 1u);
    EXPECT_TRUE(untrusted.seen().empty()) << "nothing crosses an untrusted connection";
}

// Follows a ticket call from the socket to the server and back: the reply must carry the server's
// body and address, and the request the peer recorded must bear a signature that verifies with the
// key derived from the service's own seed file.
TEST(ServerE2e, TicketsSignedByTheDeviceKey) {
    ASSERT_NE(std::getenv("VD_SERVICE_PROGRAM"), nullptr);
    E2eWorld w;
    HttpsPeer peer(w.server_cert());
    serve_health(peer);
    peer.post("/v1/tickets/list", [](auto&, httplib::Response& res) {
        res.set_content(R"({"tickets":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","subject":"Hola"}]})",
                        "application/json");
    });
    // Echoes the requested path, so the reply that reaches the client also proves which route was
    // called.
    peer.post(R"(/v1/tickets/[^/]+/(get|reply|remote)|/v1/tickets/create)",
              [](const httplib::Request& req, httplib::Response& res) {
                  res.set_content("{\"path\":\"" + req.path + "\"}", "application/json");
              });
    peer.start();
    // The address from server.json, as the desktop's settings page leaves it.
    fs::create_directories(w.data);
    {
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the service starts.
        std::ofstream(w.data / "server.json") << "{\"url\":\"" << peer.address() << "\"}";
    }

    Service service(w.folder, w.settings(std::nullopt));
    auto client = service.connect();
    ASSERT_TRUE(client) << "the service did not start listening";
    // This check is also the first request the peer records, which is why the ticket requests
    // below start at index 1.
    EXPECT_EQ(check(*client).source, "file");

    using S = vd::ipc::SupportCall;
    const std::string id = kTicket;
    struct Case {
        Call call;
        std::string path;
        std::string body;
        // Left empty when the peer echoes the path; the loop then builds the expected text from
        // path.
        std::string answer;
    };
    // Bodies are compared as text, so key order and escaping count. The subject's tab is a real
    // tab character in the call but the two characters \t in the raw string of the expected JSON.
    const Case cases[] = {
        {Call{S{S::List{}}}, "/v1/tickets/list", "{}",
         R"({"tickets":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","subject":"Hola"}]})"},
        {Call{S{S::Get{id}}}, "/v1/tickets/" + id + "/get", "{}", ""},
        {Call{S{S::Create{"No arranca", "Sale \"error 5\"\ty se cierra"}}}, "/v1/tickets/create",
         R"({"subject":"No arranca","body":"Sale \"error 5\"\ty se cierra"})", ""},
        {Call{S{S::Reply{id, "Gracias"}}}, "/v1/tickets/" + id + "/reply", R"({"body":"Gracias"})", ""},
        {Call{S{S::Remote{id, true, false}}}, "/v1/tickets/" + id + "/remote", R"({"allow":true,"control":false})",
         ""},
    };
    for (const auto& c : cases) {
        auto reply = call(*client, c.call);
        // For the create case this gives {"path":"/v1/tickets/create"}.
        const std::string answer = c.answer.empty() ? "{\"path\":\"" + c.path + "\"}" : c.answer;
        EXPECT_EQ(reply, (Reply{vd::ipc::SupportReply{answer, peer.address()}})) << c.path;
    }

    // The device's public key, from the seed the service keeps in its data folder.
    const std::string seed = read_all(w.data / "device.key");
    // Fewer than 32 bytes would make the key call below read past the end of the string.
    ASSERT_EQ(seed.size(), 32u);
    // For Ed25519, OpenSSL takes the 32-byte seed as the raw private key and derives the public
    // half from it.
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32));
    ASSERT_TRUE(pkey);
    std::array<std::uint8_t, 32> pub{};
    // Goes in as the room in pub and comes back as the number of bytes written.
    std::size_t len = pub.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len), 1);

    auto seen = peer.seen();
    // One health check and five ticket calls make 6. It must be an ASSERT, as the loop indexes
    // seen by the number of cases.
    ASSERT_EQ(seen.size(), 1 + std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& req = seen[i + 1];
        const auto& c = cases[i];
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.path, c.path);
        EXPECT_EQ(req.body, c.body);
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        // The id has to follow from the public key, which ties the header to the key that signed.
        EXPECT_EQ(req.header("X-VD-Device"), vd::server::device_id_from_key(pub));
        auto timestamp = req.header("X-VD-Timestamp");
        auto nonce = req.header("X-VD-Nonce");
        auto signature = req.header("X-VD-Signature");
        // All three are dereferenced below, so a missing header has to stop the test here.
        ASSERT_TRUE(timestamp && nonce && signature) << c.path;
        auto sig = decode_base64url(*signature);
        ASSERT_TRUE(sig) << *signature;
        // Rebuilt from what the peer received: a path, timestamp, nonce or body that differs from
        // what was signed makes the verification fail.
        const std::string message = vd::server::signed_message(c.path, std::stoull(*timestamp), *nonce,
                                                               vd::server::sha256_hex(req.body));
        EXPECT_TRUE(verifies(pub, message, *sig)) << c.path;
    }
}

TEST(ServerE2e, TheManagementLoopPollsOnceTheServiceListens) {
    ASSERT_NE(std::getenv("VD_SERVICE_PROGRAM"), nullptr);
    E2eWorld w;
    HttpsPeer peer(w.server_cert());
    // Atomic because the handler runs on the peer's threads, not on the test's.
    std::atomic<int> polls{0};
    peer.post("/v1/mgmt/poll", [&polls](auto&, httplib::Response& res) {
        // The command once; later polls find nothing new.
        const bool first = polls.fetch_add(1) == 0;
        res.set_content(first ? std::string(R"({"commands":[{"id":")") + kTicket + R"(","kind":"diagnostics"}]})"
                              : std::string("{}"),
                        "application/json");
    });
    peer.post(R"(/v1/mgmt/[^/]+/result)", [](auto&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    peer.start();
    fs::create_directories(w.data);
    {
        // Written before the start so that the service finds remote management already enabled
        // when its loop first ticks.
        std::ofstream(w.data / "management.json")
            << R"({"settings":{"remote_enabled":true,"auto_clean":false,"auto_days":7},"last_auto_at":0})";
    }

    Service service(w.folder, w.settings(peer.address()));
    auto client = service.connect();
    ASSERT_TRUE(client) << "the service did not start listening";
    // The command's id is part of the path its result is posted to.
    const std::string result_path = std::string("/v1/mgmt/") + kTicket + "/result";
    // The first tick comes 5 s after the start; the loop only bounds a loop that never ticks.
    bool posted = false;
    // 6000 waits of 10 ms, about 60 s. Every pass searches the whole record, since the result
    // comes after at least one poll.
    for (int i = 0; i < 6000 && !posted; ++i) {
        for (const auto& r : peer.seen()) posted = posted || r.path == result_path;
        if (!posted) ::usleep(10000);
    }
    ASSERT_TRUE(posted);
    auto seen = peer.seen();
    EXPECT_EQ(seen[0].path, "/v1/mgmt/poll");
    // The settings are those of management.json, except that a last_auto_at of 0 is sent as null.
    EXPECT_EQ(seen[0].body,
              R"({"enabled":true,"auto_clean":false,"auto_days":7,"last_auto_at":null,"last_auto_freed":0})");
    EXPECT_EQ(seen[1].path, result_path);
    // Only the beginning is compared; the value of os and what follows it are left open.
    EXPECT_TRUE(seen[1].body.starts_with(R"({"ok":true,"data":{"os":)")) << seen[1].body;

    // The outcome is in the management log the manage call shows.
    auto reply = call(*client, Call{vd::ipc::ManageCall{vd::ipc::ManageCall::Get{}}});
    ASSERT_TRUE(std::holds_alternative<vd::ipc::ManageState>(reply.value));
    // A reference into reply, which has to stay alive for the checks below.
    const auto& log = std::get<vd::ipc::ManageState>(reply.value).log;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "diagnostics");
    EXPECT_TRUE(log[0].ok);
    EXPECT_EQ(log[0].detail, "hecho");
}

}  // namespace
