// The security call end to end: the service program (built to accept the
// test key) in console mode on a private socket and data folder, its server
// a loopback HTTPS peer with a throwaway authority that serves packs signed
// with the test key.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signing.hpp"
#include "tls_peer.hpp"
#include "vd/ipc/client.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/security/scan.hpp"
#include "vd/test/temp_dir.hpp"

extern char** environ;

namespace vd {
namespace {

namespace fs = std::filesystem;
using ipc::Reply;
using S = ipc::SecurityCall;
using Op = decltype(S::value);

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The service in console mode; stopped (SIGINT, then waited for) when it ends.
class Service {
public:
    Service(const fs::path& root, const std::vector<std::string>& extra_env) : endpoint_((root / "veldrin.sock").string()) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            if (kv.starts_with("NOTIFY_SOCKET=") || kv.starts_with("VELDRIN_")) continue;
            env.emplace_back(kv);
        }
        env.push_back("VELDRIN_ENDPOINT=" + endpoint_);
        env.push_back("VELDRIN_DATA_DIR=" + (root / "data").string());
        env.push_back("VELDRIN_DRIVES=C=" + (root / "c").string());
        env.push_back("NO_COLOR=1");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string program = VD_SERVICE_PROGRAM, console = "--console";
        char* argv[] = {program.data(), console.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~Service() { stop(); }

    // Connected once the socket answers; false when the program ended first.
    bool connect() {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // bounds a hang only
        while (pid_ > 0 && std::chrono::steady_clock::now() < bound) {
            auto client = ipc::Client::connect(endpoint_);
            if (client) {
                client_.emplace(std::move(*client));
                return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::yield();
        }
        return false;
    }

    Reply call(Op op) {
        std::string body;
        ipc::write_request(ipc::Request{++id_, ipc::Call{S{std::move(op)}}}, body);
        auto text = client_->call(body);
        if (!text) return ipc::error_reply(ErrorCode::internal, "sin respuesta");
        auto response = ipc::read_response(*text);
        if (!response) return ipc::error_reply(ErrorCode::internal, "respuesta ilegible: " + *text);
        return std::move(response->reply);
    }

    void stop() {
        client_.reset();
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string endpoint_;
    pid_t pid_ = -1;
    std::optional<ipc::Client> client_;
    std::uint64_t id_ = 0;
};

const ipc::UpdateResult* update_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    return sec ? std::get_if<ipc::UpdateResult>(&sec->value) : nullptr;
}
std::vector<std::string> exclusions_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    const auto* ex = sec ? std::get_if<ipc::SecurityReply::Exclusions>(&sec->value) : nullptr;
    return ex ? ex->paths : std::vector<std::string>{"<no exclusions>"};
}
const Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }

// The pack server: answers every download with the body set last.
struct PackServer {
    server::test::Authority authority{"Veldrin e2e"};
    server::test::Credential credential = authority.issue("IP:127.0.0.1,DNS:localhost");
    server::test::HttpsPeer peer{credential};
    std::mutex mutex;  // guards body and status
    std::string body = "{}";
    int status = 200;

    PackServer() {
        peer.post("/v1/security/pack", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.status = status;
            res.set_content(body, "application/json");
        });
        peer.start();
    }
    void serve(std::string text, int code = 200) {
        std::lock_guard lock(mutex);
        body = std::move(text);
        status = code;
    }
    void serve_token(const std::string& token) { serve("{\"pack\":\"" + token + "\",\"version\":null}"); }
};

class SecurityE2E : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp.path() / "c");
        ca_file = authority_file();
    }
    fs::path authority_file() { return server.authority.write_pem(tmp.path(), "ca.pem"); }
    std::vector<std::string> env() const {
        return {"VELDRIN_SERVER=" + server.peer.address(), "VELDRIN_CA_FILE=" + ca_file.string()};
    }
    fs::path token_file() const { return tmp.path() / "data" / "security" / "pack.token"; }

    test::TempDir tmp{"vd-security-e2e"};
    PackServer server;
    fs::path ca_file;
};

TEST_F(SecurityE2E, ExclusionsOverThePipe) {
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    EXPECT_EQ(exclusions_of(svc.call(S::ExclusionAdd{"C:\\Users\\Ana\\Juegos"})),
              std::vector<std::string>{"C:\\Users\\Ana\\Juegos"});
    EXPECT_EQ(exclusions_of(svc.call(S::ExclusionAdd{"c:\\users\\ANA\\juegos\\"})),
              std::vector<std::string>{"C:\\Users\\Ana\\Juegos"});
    struct Refusal {
        std::string path;
        std::string message;
    };
    for (const auto& r : std::vector<Refusal>{
             {"C:\\", "no se puede excluir una unidad entera"},
             {"\\\\servidor\\datos", "no se puede excluir una unidad entera"},
             {"Juegos", "indica una carpeta o archivo concreto con su ruta completa (no una unidad entera)"},
         }) {
        auto reply = svc.call(S::ExclusionAdd{r.path});
        ASSERT_NE(error_of(reply), nullptr) << r.path;
        EXPECT_EQ(error_of(reply)->code, "bad_request") << r.path;
        EXPECT_EQ(error_of(reply)->message, r.message) << r.path;
    }
    EXPECT_EQ(exclusions_of(svc.call(S::ExclusionRemove{"C:\\USERS\\ana\\Juegos"})), std::vector<std::string>{});
}

TEST_F(SecurityE2E, UpdateInstallsKeepsAndRefusesTamperedPacks) {
    const std::string token = security::test::make_token(security::test::pack_payload(
        7, "rule extra_sample { strings: $a = \"veldrin-extra-sample\" condition: $a }",
        R"([["275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f","Veldrin.Hash"]])"));
    {
        Service svc(tmp.path(), env());
        ASSERT_TRUE(svc.connect());
        server.serve_token(token);
        auto first = svc.call(S::Update{});
        const auto* installed = update_of(first);
        ASSERT_NE(installed, nullptr) << (error_of(first) ? error_of(first)->message : "");
        EXPECT_TRUE(installed->updated);
        EXPECT_EQ(installed->version, 7u);
        EXPECT_EQ(installed->message, "Firmas actualizadas a la versión 7 (3 reglas, 1 huellas).");
        EXPECT_EQ(read_all(token_file()), token);

        auto second = svc.call(S::Update{});
        ASSERT_NE(update_of(second), nullptr);
        EXPECT_EQ(*update_of(second), (ipc::UpdateResult{false, 7u, "Ya tienes la última versión."}));

        // Each download is a signed POST saying what is installed.
        auto seen = server.peer.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].path, "/v1/security/pack");
        EXPECT_EQ(seen[0].body, "{\"have\":null}");
        EXPECT_EQ(seen[1].body, "{\"have\":7}");
        EXPECT_TRUE(seen[0].header("X-VD-Signature").has_value());
    }

    // A new start from the same data folder verifies and keeps the stored pack.
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    server.serve("{\"pack\":null}");
    auto kept = svc.call(S::Update{});
    ASSERT_NE(update_of(kept), nullptr);
    EXPECT_EQ(*update_of(kept), (ipc::UpdateResult{false, 7u, "Ya tienes la última versión."}));

    // A newer pack whose signature was changed is refused, as is one signed
    // by a key the program does not hold.
    std::string tampered = security::test::make_token(security::test::pack_payload(8));
    const auto sig = tampered.find('.') + 1;
    tampered[sig] = tampered[sig] == 'A' ? 'B' : 'A';
    struct Bad {
        std::string body;
        std::string code;
        std::string message;
        int status = 200;
    };
    for (const auto& bad : std::vector<Bad>{
             // The server's own code reaches the client unchanged.
             {R"({"error":{"code":"device_blocked","message":"Equipo bloqueado."}})", "device_blocked",
              "Equipo bloqueado.", 403},
             {"{\"pack\":\"" + tampered + "\"}", "invalid_token", "la firma no es válida"},
             {"{\"pack\":\"" + security::test::make_token(security::test::pack_payload(9, "", "[]", "otra-clave"),
                                                           security::test::stranger_private_key()) + "\"}",
              "invalid_token", "firmado con una clave no reconocida"},
             {"{\"pack\":1}", "server_error", "respuesta del servidor ilegible"},
         }) {
        server.serve(bad.body, bad.status);
        auto reply = svc.call(S::Update{});
        ASSERT_NE(error_of(reply), nullptr) << bad.body;
        EXPECT_EQ(error_of(reply)->code, bad.code) << bad.body;
        EXPECT_EQ(error_of(reply)->message, bad.message) << bad.body;
    }
    EXPECT_EQ(read_all(token_file()), token);
    server.serve("{}");
    auto after = svc.call(S::Update{});
    ASSERT_NE(update_of(after), nullptr);
    EXPECT_EQ(update_of(after)->version, 7u);
}

// --- quarantine and real-time protection ---------------------------------------------

const std::string eicar_text =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The container's keystream written down a second time, apart from the
// service's code: SHA-256(key || u64le(p / 32)), byte p % 32.
constexpr const char* decode_script = R"(import hashlib, json, struct, sys
meta = json.load(open(sys.argv[1], encoding="utf-8"))
key = bytes.fromhex(meta["key"])
data = open(sys.argv[2], "rb").read()
if data[:4] != b"VDQ1":
    sys.exit(3)
body = data[4:]
out = bytearray()
for p, byte in enumerate(body):
    if p % 32 == 0:
        block = hashlib.sha256(key + struct.pack("<Q", p // 32)).digest()
    out.append(byte ^ block[p % 32])
open(sys.argv[3], "wb").write(bytes(out))
)";

// Runs the script on one item; its output, or "<failed>".
std::string decode_item(const fs::path& quarantine, const std::string& id, const fs::path& out) {
    std::string python = "python3", dash_c = "-c", script = decode_script;
    std::string meta = (quarantine / (id + ".json")).string(), container = (quarantine / (id + ".vdq")).string();
    std::string target = out.string();
    char* argv[] = {python.data(), dash_c.data(), script.data(), meta.data(), container.data(), target.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) return "<failed>";
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<failed>";
    return read_all(out);
}

std::vector<ipc::QuarantineItem> items_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    const auto* list = sec ? std::get_if<ipc::SecurityReply::QuarantineList>(&sec->value) : nullptr;
    return list ? list->items : std::vector<ipc::QuarantineItem>{};
}
std::vector<ipc::HistoryEntry> history_of(const Reply& reply) {
    const auto* sec = std::get_if<ipc::SecurityReply>(&reply.value);
    const auto* h = sec ? std::get_if<ipc::SecurityReply::History>(&sec->value) : nullptr;
    return h ? h->entries : std::vector<ipc::HistoryEntry>{};
}
bool is_done(const Reply& reply) { return std::holds_alternative<Reply::Done>(reply.value); }

// Polls the service until `done` holds; the bound only ends a hang.
template <class F>
bool wait_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(SecurityE2E, AThreatInAWatchedFolderIsQuarantinedRestoredAndDeleted) {
    const fs::path downloads = tmp.path() / "c" / "Users" / "ana" / "Downloads";
    fs::create_directories(downloads);
    const fs::path quarantine = tmp.path() / "data" / "security" / "quarantine";
    const std::string win = "C:\\Users\\ana\\Downloads\\eicar.com";
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    ASSERT_TRUE(is_done(svc.call(S::RealtimeSet{true})));

    // Saved three times in quick succession: one check, one alert, one item.
    for (int i = 0; i < 3; ++i) std::ofstream(downloads / "eicar.com", std::ios::binary | std::ios::trunc) << eicar_text;
    std::vector<ipc::HistoryEntry> history;
    ASSERT_TRUE(wait_until([&] {
        history = history_of(svc.call(S::History{}));
        return history.size() >= 2;
    }));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].action, "quarantined");
    EXPECT_EQ(history[1].action, "detected");
    for (const auto& e : history) {
        EXPECT_EQ(e.path, win);
        EXPECT_EQ(e.source, "realtime");
        EXPECT_EQ(e.engine, "veldrin");
    }
    EXPECT_FALSE(fs::exists(downloads / "eicar.com"));
    auto items = items_of(svc.call(S::QuarantineList{}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].original_path, win);
    EXPECT_EQ(items[0].size, eicar_text.size());
    EXPECT_EQ(decode_item(quarantine, items[0].id, tmp.path() / "decoded-1"), eicar_text);

    // Off, so the restored file stays; then back to its place.
    ASSERT_TRUE(is_done(svc.call(S::RealtimeSet{false})));
    const auto bad_id = svc.call(S::Restore{"ABC"});
    ASSERT_NE(error_of(bad_id), nullptr);
    EXPECT_EQ(error_of(bad_id)->code, "bad_request");
    EXPECT_EQ(error_of(bad_id)->message, "identificador no válido");
    ASSERT_TRUE(is_done(svc.call(S::Restore{items[0].id})));
    EXPECT_EQ(read_all(downloads / "eicar.com"), eicar_text);
    EXPECT_TRUE(items_of(svc.call(S::QuarantineList{})).empty());
    const auto again = svc.call(S::Restore{items[0].id});
    ASSERT_NE(error_of(again), nullptr);
    EXPECT_EQ(error_of(again)->message, "no existe en la cuarentena");

    // The alert is a detection the user can quarantine by hand.
    const std::string alert_id = security::detection_id(win, history[0].threat);
    const auto put = svc.call(S::Quarantine{{alert_id, alert_id}});
    const auto* sec = std::get_if<ipc::SecurityReply>(&put.value);
    const auto* result = sec ? std::get_if<ipc::QuarantineResult>(&sec->value) : nullptr;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->done, std::vector<std::string>{alert_id});
    EXPECT_TRUE(result->failed.empty());
    EXPECT_FALSE(fs::exists(downloads / "eicar.com"));
    items = items_of(svc.call(S::QuarantineList{}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(decode_item(quarantine, items[0].id, tmp.path() / "decoded-2"), eicar_text);

    ASSERT_TRUE(is_done(svc.call(S::DeleteQuarantined{items[0].id})));
    EXPECT_TRUE(items_of(svc.call(S::QuarantineList{})).empty());
    EXPECT_TRUE(fs::is_empty(quarantine));
    history = history_of(svc.call(S::History{}));
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].action, "deleted");
    EXPECT_EQ(history[0].path, win);
}

TEST_F(SecurityE2E, RealtimeWithNothingToWatchIsRefusedButRemembered) {
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    const auto reply = svc.call(S::RealtimeSet{true});
    ASSERT_NE(error_of(reply), nullptr);
    EXPECT_EQ(error_of(reply)->code, "realtime_failed");
    EXPECT_EQ(error_of(reply)->message, "no hay carpetas que vigilar");
    EXPECT_NE(read_all(tmp.path() / "data" / "security" / "settings.json").find("true"), std::string::npos);
}

TEST_F(SecurityE2E, ProtectionLeftOnIsBackAfterARestart) {
    const fs::path desktop = tmp.path() / "c" / "Users" / "ana" / "Desktop";
    fs::create_directories(desktop);
    {
        Service svc(tmp.path(), env());
        ASSERT_TRUE(svc.connect());
        ASSERT_TRUE(is_done(svc.call(S::RealtimeSet{true})));
    }
    Service svc(tmp.path(), env());
    ASSERT_TRUE(svc.connect());
    std::ofstream(desktop / "eicar.com", std::ios::binary) << eicar_text;
    std::vector<ipc::HistoryEntry> history;
    ASSERT_TRUE(wait_until([&] {
        history = history_of(svc.call(S::History{}));
        return !history.empty() && history[0].action == "quarantined";
    }));
    EXPECT_FALSE(fs::exists(desktop / "eicar.com"));
}

}  // namespace
}  // namespace vd
