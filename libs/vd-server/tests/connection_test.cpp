// The connection against real HTTPS peers on 127.0.0.1: the health check,
// signed requests, support tickets and what odd servers get.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tls_peer.hpp"
#include "vd/server/address.hpp"
#include "vd/server/health.hpp"
#include "vd/server/support.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::server {
namespace {

using test::Authority;
using test::HttpsPeer;
using test::ScopedEnv;

// 10485760 bytes, the number the size error quotes. The tests send bodies of exactly this size,
// which pass, and of one byte more, which do not.
constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;
constexpr const char* kTicket = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string local_refused(const std::string& address) {
    return "No hay ningún servidor de Veldrin escuchando en " + address +
           ". La dirección 127.0.0.1 es este mismo equipo: si el servidor está en otro equipo o en un VPS, configura "
           "su dirección https:// en Configuración → Servidor; si debe estar aquí, arráncalo.";
}
std::string tls_text(const std::string& address) {
    return "No se pudo establecer una conexión segura con " + address +
           " (certificado o cifrado no válido). Revisa el certificado del servidor y la fecha del equipo.";
}
std::string timeout_text(const std::string& address) {
    return "El servidor " + address +
           " no respondió a tiempo. Puede estar caído, con la red sin conexión o bloqueado por un cortafuegos.";
}
std::string http_text(const std::string& address, int status) {
    return "Hay algo escuchando en " + address + " pero no responde como un servidor de Veldrin (HTTP " +
           std::to_string(status) + "). Revisa la dirección y el puerto.";
}

// One test's world: a data folder, a throwaway authority the agent trusts
// through its extra-authorities file, and no address from the environment.
struct World {
    // Members are set up in the order they stand: ca_file needs both the folder and the authority,
    // and data needs the folder. Standing first, the folder is also destroyed last.
    TempDir dir;
    ScopedEnv no_env{"VELDRIN_SERVER", nullptr};
    Authority ca{"Veldrin pruebas CA"};
    std::filesystem::path ca_file = ca.write_pem(dir.root, "ca.pem");
    // Not created here. A test that needs a file in it before the connection loads creates the
    // folder itself.
    std::filesystem::path data = dir.root / "data";

    AgentSettings settings() const {
        AgentSettings s;
        s.ca_file = ca_file;
        return s;
    }
    // No address means an unconfigured server, and no agent settings means those that trust this
    // world's authority. The address goes straight into the configuration, so server.json plays no
    // part until a test saves one.
    std::shared_ptr<ServerConnection> connect(std::optional<std::string> address,
                                              std::optional<AgentSettings> agent = std::nullopt) const {
        return ServerConnection::load(ConnectionConfig{data, "0.1.0", "EQUIPO-PRUEBA", std::move(address),
                                                       agent.value_or(settings())});
    }
    // Names both the IP address and localhost, because the client checks the certificate against
    // the host it was asked to reach.
    test::Credential server_cert() const { return ca.issue("IP:127.0.0.1,DNS:localhost"); }
};

// ---- health check ------------------------------------------------------------

struct HealthCase {
    const char* name;
    std::function<void(HttpsPeer&)> serve;  // nullptr: no peer
    std::string kind;
    std::function<std::string(const std::string& address)> message;
};

TEST(HealthCheck, EachOutcomeWithItsText) {
    const HealthCase cases[] = {
        {"200", [](HttpsPeer& p) { p.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); }); },
         "ok", [](auto&) { return "El servidor responde."; }},
        {"302 not followed",
         [](HttpsPeer& p) {
             p.get("/v1/health", [](auto&, auto& res) { res.set_redirect("/elsewhere"); });
             // Following the redirect would end in this 500 and turn the kind from "ok" to "http";
             // the 302 by itself counts as an answer.
             p.get("/elsewhere", [](auto&, auto& res) { res.status = 500; });
         },
         "ok", [](auto&) { return "El servidor responde."; }},
        {"404", [](HttpsPeer&) {}, "http", [](auto& a) { return http_text(a, 404); }},
        {"500 with HTML",
         [](HttpsPeer& p) {
             p.get("/v1/health", [](auto&, auto& res) {
                 res.status = 500;
                 res.set_content("<html><h1>Error</h1></html>", "text/html");
             });
         },
         "http", [](auto& a) { return http_text(a, 500); }},
    };
    for (const auto& c : cases) {
        // A fresh world and peer for each case, so the recorded requests and the contact state
        // start from nothing.
        World w;
        HttpsPeer peer(w.server_cert());
        c.serve(peer);
        peer.start();
        auto conn = w.connect(peer.address());
        ipc::ServerStatus st = check_server(*conn, "file");
        EXPECT_TRUE(st.configured) << c.name;
        EXPECT_EQ(st.url, peer.address()) << c.name;
        EXPECT_EQ(st.source, "file") << c.name;
        EXPECT_EQ(st.kind, c.kind) << c.name;
        EXPECT_EQ(st.message, c.message(peer.address())) << c.name;
        EXPECT_EQ(st.reachable, c.kind == "ok") << c.name;
        EXPECT_EQ(st.latency_ms.has_value(), c.kind == "ok") << c.name;
        // An HTTP error counts as a failed contact although something answered: whatever sent it
        // is not taken for a Veldrin server.
        EXPECT_EQ(conn->contact_state(), c.kind == "ok" ? ContactState::answered : ContactState::failed) << c.name;
        EXPECT_GT(st.checked_at, 1'700'000'000u);

        auto seen = peer.seen();
        // The 404 case sets no handler, and the peer records the requests a handler takes, so its
        // list is empty and the loop below has nothing to check. The 302 case must show one
        // request, not two.
        ASSERT_EQ(seen.size(), c.kind == "http" && std::string(c.name) == "404" ? 0u : 1u) << c.name;
        for (const auto& r : seen) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.path, "/v1/health");
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("User-Agent"), "Veldrin/0.1.0");
            for (const char* h : {"Accept", "Content-Type", "X-VD-Timestamp", "X-VD-Nonce", "X-VD-Signature",
                                  "X-VD-Device"})
                EXPECT_FALSE(r.header(h)) << c.name << " sent " << h;
        }
    }
}

TEST(HealthCheck, ConnectionFailuresGetTheirClass) {
    World w;
    // Not in the file the agent trusts, so a certificate from it has an unknown issuer.
    Authority stranger("Autoridad desconocida");

    test::RefusingPort closed;
    const std::string refused_at = "https://127.0.0.1:" + std::to_string(closed.port);
    auto st = check_server(*w.connect(refused_at), "env");
    EXPECT_EQ(st.kind, "refused");
    EXPECT_EQ(st.message, local_refused(refused_at));
    EXPECT_EQ(st.reachable, false);
    EXPECT_FALSE(st.latency_ms);

    HttpsPeer untrusted(stranger.issue("IP:127.0.0.1"));
    untrusted.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    untrusted.start();
    st = check_server(*w.connect(untrusted.address()), "file");
    EXPECT_EQ(st.kind, "tls");
    EXPECT_EQ(st.message, tls_text(untrusted.address()));

    HttpsPeer wrong_name(w.ca.issue("DNS:srv.example"));
    wrong_name.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    wrong_name.start();
    st = check_server(*w.connect(wrong_name.address()), "file");
    EXPECT_EQ(st.kind, "tls");
    EXPECT_EQ(st.message, tls_text(wrong_name.address()));
    // Both handshakes must fail before a request is written, so neither handler has run.
    EXPECT_TRUE(untrusted.seen().empty());
    EXPECT_TRUE(wrong_name.seen().empty());

    // A peer that takes the connection and never says a word: the agent's own limit ends it.
    test::SilentPort silent;
    const std::string silent_at = "https://127.0.0.1:" + std::to_string(silent.port);
    AgentSettings quick = w.settings();
    quick.request_limit = std::chrono::milliseconds(300);
    auto conn = w.connect(silent_at, quick);
    st = check_server(*conn, "file");
    EXPECT_EQ(st.kind, "timeout");
    EXPECT_EQ(st.message, timeout_text(silent_at));
    EXPECT_EQ(conn->contact_state(), ContactState::failed);
}

TEST(HealthCheck, NoAddressOrARefusedOneSendsNothing) {
    World w;
    auto none = check_server(*w.connect(std::nullopt), "none");
    EXPECT_FALSE(none.configured);
    EXPECT_FALSE(none.url);
    EXPECT_FALSE(none.reachable);
    EXPECT_EQ(none.kind, "not_configured");
    EXPECT_EQ(none.message,
              "No hay ningún servidor configurado en este equipo. Indica la dirección (https://…) en Configuración → "
              "Servidor.");

    // The address read at start is shown as it stood, and its rule error is the message.
    auto conn = w.connect("http://remote.example");
    auto st = check_server(*conn, "file");
    EXPECT_TRUE(st.configured);
    EXPECT_EQ(st.url, "http://remote.example");
    EXPECT_EQ(st.reachable, false);
    EXPECT_EQ(st.kind, "other");
    EXPECT_EQ(st.message, "por seguridad solo se admite HTTP en localhost; usa https:// para un servidor remoto");
    // The address rule stops the check before a connection is tried, so this is not a failed
    // contact.
    EXPECT_EQ(conn->contact_state(), ContactState::not_contacted);

    // Everything before the @ is user information, so the host is example.org and plain HTTP to it
    // is refused.
    st = check_server(*w.connect("http://localhost:1@example.org"), "file");
    EXPECT_EQ(st.kind, "other");
}

TEST(HealthCheck, TrailingSlashesStayInTheSlotButNotInTheRequest) {
    World w;
    HttpsPeer peer(w.server_cert());
    peer.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    peer.start();
    // The slot keeps the address as given, and the slashes must be gone from the request;
    // otherwise the path would arrive as "////v1/health".
    auto st = check_server(*w.connect(peer.address() + "///"), "file");
    EXPECT_EQ(st.kind, "ok");
    EXPECT_EQ(st.url, peer.address() + "///");
    ASSERT_EQ(peer.seen().size(), 1u);
    EXPECT_EQ(peer.seen()[0].path, "/v1/health");
}

TEST(HealthCheck, CancelEndsARequestInFlight) {
    World w;
    test::SilentPort silent;
    auto conn = w.connect("https://127.0.0.1:" + std::to_string(silent.port));  // the full 12 s limit
    ipc::ServerStatus st;
    // check_server blocks until the request ends, so it runs on its own thread. That thread writes
    // st, and this one reads it after join, so no lock is needed.
    std::thread check([&] { st = check_server(*conn, "file"); });
    // Once the connection is taken, the request is in flight.
    unique_fd taken(::accept4(silent.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // accept4 waits until the client has connected. The descriptor is kept until after the join:
    // closing it earlier would end the request by itself, and the test would pass without the
    // cancel.
    ASSERT_TRUE(taken);
    conn->cancel_requests();
    check.join();
    EXPECT_EQ(st.reachable, false);
    EXPECT_NE(st.kind, "ok");
}

// ---- trusted authorities ---------------------------------------------------------

TEST(TrustedAuthorities, TheFileAddsToTheSystemStore) {
    World w;
    Authority system_ca("Autoridad del sistema");
    auto system_pem = system_ca.write_pem(w.dir.root, "system.pem");
    // OpenSSL's default store is where the system's authorities come from.
    ScopedEnv system_file("SSL_CERT_FILE", system_pem.c_str());
    // An empty folder, so that certificates installed on the machine running the test take no
    // part.
    ScopedEnv system_dir("SSL_CERT_DIR", w.dir.mkdir("no-certs").c_str());

    HttpsPeer by_system(system_ca.issue("IP:127.0.0.1"));
    HttpsPeer by_extra(w.server_cert());
    for (HttpsPeer* p : {&by_system, &by_extra}) {
        p->get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
        p->start();
    }
    // No extra file: these settings trust the system store alone. The first two checks show that,
    // and the next two that the extra file widens the trust instead of replacing it.
    AgentSettings plain;
    EXPECT_EQ(check_server(*w.connect(by_system.address(), plain), "file").kind, "ok");
    EXPECT_EQ(check_server(*w.connect(by_extra.address(), plain), "file").kind, "tls");
    EXPECT_EQ(check_server(*w.connect(by_system.address()), "file").kind, "ok") << "the system store is kept";
    EXPECT_EQ(check_server(*w.connect(by_extra.address()), "file").kind, "ok");

    {
        ScopedEnv ca("VELDRIN_CA_FILE", w.ca_file.c_str());
        EXPECT_EQ(check_server(*w.connect(by_extra.address(), AgentSettings::from_env()), "file").kind, "ok");
    }

    AgentSettings missing;
    // An authorities file that cannot be read makes the check fail. Going on with the system store
    // alone would give "tls" for this peer, so "other" shows that the setting was not passed over
    // in silence.
    missing.ca_file = w.dir.root / "missing.pem";
    auto st = check_server(*w.connect(by_extra.address(), missing), "file");
    EXPECT_EQ(st.kind, "other");
    EXPECT_TRUE(st.message.starts_with("No se pudo conectar con " + by_extra.address() +
                                       ". Detalle técnico: no se pudo leer el archivo de autoridades de "
                                       "VELDRIN_CA_FILE"))
        << st.message;
    // A readable file without a single certificate is an error too. The temporary stream closes at
    // the end of the line, so the text is on disk before the agent reads it.
    std::ofstream(w.dir.root / "empty.pem") << "no certificates here\n";
    missing.ca_file = w.dir.root / "empty.pem";
    EXPECT_EQ(check_server(*w.connect(by_extra.address(), missing), "file").kind, "other");
}

// ---- signed requests and tickets -----------------------------------------------------

// A ticket server that echoes what it was sent.
void serve_tickets(HttpsPeer& peer) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"path\":\"" + req.path + "\"}", "application/json");
    };
    peer.post("/v1/tickets/list", [](auto&, auto& res) {
        res.set_content(R"({"tickets":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","subject":"Hola"}]})",
                        "application/json");
    });
    peer.post("/v1/tickets/create", echo);
    // Any single segment is taken as an id, so a wrong one that got out would still be recorded
    // and not be lost as an unhandled 404.
    peer.post(R"(/v1/tickets/[^/]+/(get|reply|remote))", echo);
}

TEST(SignedRequests, EveryHeaderAsSignedAndVerifiable) {
    World w;
    HttpsPeer peer(w.server_cert());
    serve_tickets(peer);
    peer.start();
    auto conn = w.connect(peer.address());
    ASSERT_FALSE(conn->key_error()) << conn->key_error()->message();

    // The clock is read around both calls, and each timestamp must lie between the two readings,
    // ends included, because a call may finish within the same tick.
    const auto before = unix_now();
    auto reply = support_call(*conn, ipc::SupportCall{ipc::SupportCall::Create{"Asunto", "Cuerpo"}});
    auto again = support_call(*conn, ipc::SupportCall{ipc::SupportCall::List{}});
    const auto after = unix_now();
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(conn->contact_state(), ContactState::answered);

    // The device's public key, from the seed in device.key itself.
    const std::string seed = read_all(w.data / "device.key");
    ASSERT_EQ(seed.size(), 32u);
    // The public key is worked out by OpenSSL from the raw 32-byte seed and not asked of
    // DeviceKey, so the signatures are checked independently of the code that made them.
    std::unique_ptr<EVP_PKEY, test::PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32));
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len), 1);

    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The nonce is 16 bytes in hex. A signature of 64 bytes is 512 bits, which at 6 bits a
    // character takes 86 characters of base64url without padding.
    const std::regex decimal("0|[1-9][0-9]*"), nonce_shape("[0-9a-f]{32}"), sig_shape("[A-Za-z0-9_-]{86}");
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "Veldrin/0.1.0");
        EXPECT_FALSE(r.header("Accept"));
        EXPECT_FALSE(r.header("Expect"));
        // An absent header becomes an empty text, which fails the patterns below instead of being
        // dereferenced.
        auto ts = r.header("X-VD-Timestamp").value_or("");
        auto nonce = r.header("X-VD-Nonce").value_or("");
        auto sig = r.header("X-VD-Signature").value_or("");
        ASSERT_TRUE(std::regex_match(ts, decimal)) << ts;
        EXPECT_GE(std::stoull(ts), before);
        EXPECT_LE(std::stoull(ts), after);
        EXPECT_TRUE(std::regex_match(nonce, nonce_shape)) << nonce;
        ASSERT_TRUE(std::regex_match(sig, sig_shape)) << sig;
        EXPECT_EQ(r.header("X-VD-Device"), device_id_from_key(pub));
        auto raw = test::decode_base64url(sig);
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), 64u);
        // Six fields joined by newlines, with none at the end. The path is the one the peer
        // received and the body enters by its hash, so a change to either on the way would break
        // the signature.
        const std::string message = "VD1\nPOST\n" + r.path + "\n" + ts + "\n" + nonce + "\n" + sha256_hex(r.body);
        EXPECT_TRUE(test::verifies(pub, message, *raw)) << r.path;
        // One newline more must fail, which shows that the check above is strict about the exact
        // bytes.
        EXPECT_FALSE(test::verifies(pub, message + "\n", *raw));
    }
    // The two timestamps may be equal, so the nonce has to differ by itself.
    EXPECT_NE(seen[0].header("X-VD-Nonce"), seen[1].header("X-VD-Nonce"));
}

TEST(SignedRequests, TheHeadersComeInTheirOrder) {
    TempDir dir;
    auto key = DeviceKey::load_or_create(dir.root);
    ASSERT_TRUE(key);
    auto headers = signed_headers("/v1/tickets/list", "", *key, key->device_id());
    ASSERT_TRUE(headers);
    std::vector<std::string> names;
    for (const auto& h : *headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-VD-Timestamp", "X-VD-Nonce", "X-VD-Signature",
                                               "X-VD-Device"}));
    // Without a device id the X-VD-Device header is left out, which leaves four of the five.
    auto without = signed_headers("/v1/tickets/list", "", *key, std::nullopt);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->size(), 4u);
    // The body hash goes in ready made: "ff" is taken as it is, and 17 is written in decimal
    // without padding.
    EXPECT_EQ(signed_message("/p", 17, "00ab", "ff"), "VD1\nPOST\n/p\n17\n00ab\nff");
}

TEST(Tickets, EachOperationWithItsPathAndBody) {
    World w;
    HttpsPeer peer(w.server_cert());
    serve_tickets(peer);
    peer.start();
    // The slash at the end must not double the one that opens each path, yet each reply gives the
    // address with it.
    auto conn = w.connect(peer.address() + "/");
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Case {
        ipc::SupportCall call;
        std::string path;
        std::string body;
    };
    // Ids go into the path as given: upper case stays, and 36 hyphens are accepted because the
    // positions of the hyphens are not checked. In the raw strings \n and \t are two characters,
    // the JSON escapes expected on the wire, while accented letters travel as plain UTF-8. An
    // empty subject and body are sent, not refused.
    const Case cases[] = {
        {{ipc::SupportCall::List{}}, "/v1/tickets/list", "{}"},
        {{ipc::SupportCall::Get{kTicket}}, std::string("/v1/tickets/") + kTicket + "/get", "{}"},
        {{ipc::SupportCall::Get{upper}}, "/v1/tickets/" + upper + "/get", "{}"},
        {{ipc::SupportCall::Get{std::string(36, '-')}}, "/v1/tickets/" + std::string(36, '-') + "/get", "{}"},
        {{ipc::SupportCall::Create{"El equipo \"no arranca\"", "Línea 1\nLínea 2\t\\ fin"}}, "/v1/tickets/create",
         R"({"subject":"El equipo \"no arranca\"","body":"Línea 1\nLínea 2\t\\ fin"})"},
        {{ipc::SupportCall::Create{"", ""}}, "/v1/tickets/create", R"({"subject":"","body":""})"},
        {{ipc::SupportCall::Reply{kTicket, "Gracias"}}, std::string("/v1/tickets/") + kTicket + "/reply",
         R"({"body":"Gracias"})"},
        {{ipc::SupportCall::Remote{kTicket, true, false}}, std::string("/v1/tickets/") + kTicket + "/remote",
         R"({"allow":true,"control":false})"},
        {{ipc::SupportCall::Remote{kTicket, false, true}}, std::string("/v1/tickets/") + kTicket + "/remote",
         R"({"allow":false,"control":true})"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto reply = support_call(*conn, c.call);
        ASSERT_TRUE(reply) << c.path << ": " << reply.error().message;
        EXPECT_EQ(reply->server, peer.address() + "/") << "the address as the slot holds it";
        auto seen = peer.seen();
        // The peer and its list live through the whole loop, so after call i it holds i + 1
        // requests and the last one belongs to this call.
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back().path, c.path);
        EXPECT_EQ(seen.back().body, c.body);
        if (c.path == "/v1/tickets/list")
            EXPECT_EQ(reply->json, R"({"tickets":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","subject":"Hola"}]})");
        else
            EXPECT_EQ(reply->json, "{\"path\":\"" + c.path + "\"}");
    }
}

TEST(Tickets, AMalformedIdSendsNothing) {
    World w;
    HttpsPeer peer(w.server_cert());
    serve_tickets(peer);
    peer.start();
    auto conn = w.connect(peer.address());
    // 35 characters, a letter outside hex, 37 characters, nothing, and a text that would lead to
    // another path. Each breaks the length or the character rule.
    const std::string ids[] = {std::string(kTicket).substr(1), std::string(kTicket).replace(0, 1, "g"),
                               std::string(kTicket) + "0", "", "../../v1/mgmt/poll/aaaaaaaaaaaaaaaaaaaaa"};
    for (const auto& id : ids) {
        for (ipc::SupportCall call : {ipc::SupportCall{ipc::SupportCall::Get{id}},
                                      ipc::SupportCall{ipc::SupportCall::Reply{id, "x"}},
                                      ipc::SupportCall{ipc::SupportCall::Remote{id, true, true}}}) {
            auto r = support_call(*conn, call);
            ASSERT_FALSE(r) << id;
            EXPECT_EQ(r.error().code, "bad_request");
            EXPECT_EQ(r.error().message, "Identificador de ticket no válido.");
        }
    }
    EXPECT_TRUE(peer.seen().empty());
}

TEST(Tickets, OnlyTicketAndManagementPathsAfterTheAddress) {
    World w;
    auto unconfigured = support_request(*w.connect(std::nullopt), "/v2/whatever", "{}");
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().code(), "server_not_configured") << "the address is checked first";
    // Loading takes this address without complaint; the rule is applied when a request asks for
    // the agent.
    auto insecure = support_call(*w.connect("http://remote.example"), ipc::SupportCall{ipc::SupportCall::List{}});
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().code, "insecure_server_url");

    HttpsPeer peer(w.server_cert());
    // Takes a POST to any path, so one that slipped through would be recorded below.
    peer.post(".*", [](auto&, auto& res) { res.set_content("{}", "application/json"); });
    peer.start();
    auto conn = w.connect(peer.address());
    // The dotted paths start with an allowed prefix and fail on ".."; the next group fails on the
    // prefix, one of them for want of its first slash. The rest have a good prefix and fail on a
    // single character: a space, ?, #, %, a carriage return or a backslash.
    for (const char* path : {"/v1/mgmt/../tickets/list", "/v1/tickets/a/../../x", "/v1/security/pack", "/v2/tickets/",
                             "v1/tickets/list", "/v1/tickets/a b", "/v1/tickets/a?b", "/v1/tickets/a#b",
                             "/v1/tickets/%2e%2e/x", "/v1/tickets/a\r\nX: y", "/v1/mgmt/a\\b"}) {
        auto r = support_request(*conn, path, "{}");
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().code(), "bad_request") << path;
        EXPECT_EQ(r.error().message(), "ruta de soporte no válida") << path;
    }
    EXPECT_TRUE(peer.seen().empty());
    auto poll = support_request(*conn, "/v1/mgmt/poll", R"({"device":"x"})");
    ASSERT_TRUE(poll) << poll.error().message();
    ASSERT_EQ(peer.seen().size(), 1u);
    EXPECT_EQ(peer.seen()[0].path, "/v1/mgmt/poll");
    EXPECT_EQ(peer.seen()[0].body, R"({"device":"x"})");
}

TEST(Tickets, WithoutADeviceKeyNothingIsSent) {
    World w;
    std::filesystem::create_directories(w.data);
    // Five bytes where a seed has 32, written before the connection loads so that it finds this
    // file instead of making a key of its own.
    std::ofstream(w.data / "device.key") << "short";
    ::chmod((w.data / "device.key").c_str(), 0600);
    HttpsPeer peer(w.server_cert());
    serve_tickets(peer);
    peer.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    peer.start();
    // Loading succeeds even so; the error is kept in the connection and returned when a request
    // needs a signature.
    auto conn = w.connect(peer.address());
    ASSERT_TRUE(conn->key_error());
    EXPECT_EQ(conn->key_error()->code(), "device_key");
    auto r = support_call(*conn, ipc::SupportCall{ipc::SupportCall::List{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "device_key");
    EXPECT_EQ(r.error().message, "la clave del dispositivo está dañada");
    EXPECT_TRUE(peer.seen().empty()) << "never sent unsigned";
    // The damaged key is left as it was. Replacing it would give the device another id, since the
    // id comes from the public key.
    EXPECT_EQ(read_all(w.data / "device.key"), "short");
    EXPECT_EQ(check_server(*conn, "file").kind, "ok") << "the health check needs no key";
}

// ---- what odd servers get ------------------------------------------------------------

struct AnswerCase {
    const char* name;
    httplib::Server::Handler answer;  // of POST /v1/tickets/list
    std::string code;                 // empty: success with `text` as json
    std::string text;
};

TEST(ServerAnswers, EachGetsItsText) {
    // Body and code are copied into the handler, which runs after this call has returned; type is
    // held as a pointer, so it has to outlive the handler, as the string literals in the rows
    // below do.
    auto status = [](int code, std::string body, const char* type) {
        return [code, body, type](const httplib::Request&, httplib::Response& res) {
            res.status = code;
            res.set_content(body, type);
        };
    };
    const std::string exactly_limit(kBodyLimit, 'x');
    // An error body is used when it has the right shape; otherwise the text is built from the
    // status, as in "el servidor respondió 409" for a repeated key. The 200 and 302 rows within
    // the limit succeed with the body handed on as it came, HTML or nothing. A body over the limit
    // gives an error of its own with a 200, but with a 404 the status text stands.
    const AnswerCase cases[] = {
        {"error body", status(404, R"({"error":{"code":"ticket_not_found","message":"No existe."}})", "application/json"),
         "ticket_not_found", "No existe."},
        {"error body as arrays", status(403, R"([["forbidden","Sin permiso."]])", "application/json"), "forbidden",
         "Sin permiso."},
        {"HTML 500", status(500, "<html><body><h1>500</h1></body></html>", "text/html"), "server_error",
         "el servidor respondió 500"},
        {"error code not a text", status(400, R"({"error":{"code":5,"message":"m"}})", "application/json"),
         "server_error", "el servidor respondió 400"},
        {"error key twice", status(409, R"({"error":{"code":"a","message":"m","code":"b"}})", "application/json"),
         "server_error", "el servidor respondió 409"},
        {"error body then more", status(422, R"({"error":{"code":"a","message":"m"}}{})", "application/json"),
         "server_error", "el servidor respondió 422"},
        {"empty 502", status(502, "", "text/plain"), "server_error", "el servidor respondió 502"},
        {"HTML 200 passes unread", status(200, "<html>hola</html>", "text/html"), "", "<html>hola</html>"},
        {"redirect not followed", [](auto&, auto& res) { res.set_redirect("/v1/tickets/elsewhere", 302); }, "", ""},
        {"exactly the limit", status(200, exactly_limit, "application/json"), "", exactly_limit},
        {"over the limit", status(200, exactly_limit + "x", "application/json"), "server_error",
         "la respuesta del servidor supera el límite de 10485760 bytes"},
        {"over the limit, unannounced",
         [](auto&, httplib::Response& res) {
             // Chunked, so no length is announced and the client has to count as it reads. After
             // 160 chunks of 64 KiB the offset is exactly 10485760, which is not over the limit,
             // so a 161st is sent and then the answer ends.
             res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
                 if (offset > kBodyLimit) {
                     sink.done();
                     return true;
                 }
                 std::string chunk(64 * 1024, 'y');
                 return sink.write(chunk.data(), chunk.size());
             });
         },
         "server_error", "la respuesta del servidor supera el límite de 10485760 bytes"},
        {"error body over the limit", status(404, std::string(kBodyLimit + 1, ' '), "application/json"),
         "server_error", "el servidor respondió 404"},
    };
    for (const auto& c : cases) {
        World w;
        HttpsPeer peer(w.server_cert());
        peer.post("/v1/tickets/list", c.answer);
        peer.post("/v1/tickets/elsewhere", [](auto&, auto& res) { res.set_content("followed", "text/plain"); });
        peer.start();
        auto conn = w.connect(peer.address());
        auto r = support_call(*conn, ipc::SupportCall{ipc::SupportCall::List{}});
        if (c.code.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            // EXPECT_TRUE instead of EXPECT_EQ, which would print both texts in full on a failure,
            // 10 MiB each in the largest case; 80 characters are enough to see what came.
            EXPECT_TRUE(r->json == c.text) << c.name << ": " << r->json.substr(0, 80);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().code, c.code) << c.name;
            EXPECT_EQ(r.error().message, c.text) << c.name;
        }
        EXPECT_EQ(peer.seen().size(), 1u) << c.name << ": a redirect is never followed";
    }
}

TEST(ServerAnswers, ASilentServerTimesOutWithinTheLimit) {
    World w;
    test::SilentPort silent;
    const std::string at = "https://127.0.0.1:" + std::to_string(silent.port);
    AgentSettings quick = w.settings();
    quick.request_limit = std::chrono::milliseconds(300);
    auto conn = w.connect(at, quick);
    auto r = support_request(*conn, "/v1/tickets/list", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "offline");
    EXPECT_EQ(r.error().kind, ConnectionKind::timeout);
    EXPECT_EQ(r.error().message(), timeout_text(at));
    EXPECT_EQ(conn->contact_state(), ContactState::failed);

    test::RefusingPort closed;
    const std::string refused_at = "https://127.0.0.1:" + std::to_string(closed.port);
    auto refused = support_request(*w.connect(refused_at), "/v1/tickets/list", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ConnectionKind::refused);
    EXPECT_EQ(refused.error().message(), local_refused(refused_at));
}

// ---- changing the address ------------------------------------------------------------

TEST(SetServer, ChecksInOrderThenSavesAndChecks) {
    World w;
    HttpsPeer peer(w.server_cert());
    peer.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    peer.start();
    auto conn = w.connect(std::nullopt);
    // Blanks outside and slashes inside them, so trimming has to take the blanks first to reach
    // the slashes; what is saved is the bare address.
    const ipc::ServerCall::Set to_peer{"  " + peer.address() + "//  "};

    // The last argument tells whether the caller has administrator rights.
    auto r = set_server(*conn, to_peer, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "needs_admin");
    EXPECT_EQ(r.error().message, "Cambiar la dirección del servidor necesita permisos de administrador.");
    {
        ScopedEnv env("VELDRIN_SERVER", "https://env.example");
        EXPECT_EQ(set_server(*conn, to_peer, false).error().code, "needs_admin") << "elevation is checked first";
        // This address breaks the rule as well, so env_override shows that the variable is checked
        // before the address.
        auto over = set_server(*conn, ipc::ServerCall::Set{"ftp://bad"}, true);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().code, "env_override");
        EXPECT_EQ(over.error().message,
                  "La dirección la fija la variable de entorno VELDRIN_SERVER y tiene prioridad: quítala para poder "
                  "cambiarla desde aquí.");
    }
    auto bad = set_server(*conn, ipc::ServerCall::Set{"http://localhost:1@example.org"}, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "insecure_server_url");
    EXPECT_FALSE(std::filesystem::exists(w.data / "server.json"));

    auto set = set_server(*conn, to_peer, true);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(read_all(w.data / "server.json"), "{\"url\":\"" + peer.address() + "\"}");
    EXPECT_FALSE(std::filesystem::exists(w.data / "server.tmp"));
    EXPECT_EQ(set->source, "file");
    // A change ends with a health check of the new address, which is why the result has a kind and
    // the contact state below is answered.
    EXPECT_EQ(set->kind, "ok");
    EXPECT_EQ(set->url, peer.address());
    EXPECT_EQ(conn->server_url(), peer.address());
    EXPECT_EQ(conn->contact_state(), ContactState::answered);

    // A blank address removes the file and leaves no address.
    auto cleared = server_call(*conn, ipc::ServerCall{ipc::ServerCall::Set{" \t"}}, true);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(std::filesystem::exists(w.data / "server.json"));
    EXPECT_EQ(cleared->kind, "not_configured");
    EXPECT_EQ(cleared->source, "none");
    // The earlier answer came from an address that is no longer set, so the state starts over.
    EXPECT_EQ(conn->contact_state(), ContactState::not_contacted);
    auto absent = server_call(*conn, ipc::ServerCall{ipc::ServerCall::Set{std::nullopt}}, true);
    ASSERT_TRUE(absent) << "a missing file is no failure";

    // A check changes nothing and so needs no administrator rights.
    auto checked = server_call(*conn, ipc::ServerCall{ipc::ServerCall::Check{}}, false);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->kind, "not_configured");
}

TEST(SetServer, AFileThatCannotBeWrittenKeepsTheAddress) {
    World w;
    // A folder with something in it stands at the place of server.json, so a file cannot be moved
    // over it and the save must fail.
    std::filesystem::create_directories(w.data / "server.json" / "in-the-way");
    auto conn = w.connect("https://before.example");
    auto r = set_server(*conn, ipc::ServerCall::Set{"https://after.example"}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "io");
    EXPECT_TRUE(r.error().message.starts_with("No se pudo guardar la dirección del servidor: ")) << r.error().message;
    // The address in use must stay when the save fails; otherwise the connection would run on an
    // address that is gone at the next start.
    EXPECT_EQ(conn->server_url(), "https://before.example");
}

}  // namespace
}  // namespace vd::server
