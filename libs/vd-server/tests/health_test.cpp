// The health check and address changes against real HTTPS peers on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "peer_world.hpp"
#include "vd/server/address.hpp"
#include "vd/server/health.hpp"
#include "vd/server/support.hpp"

namespace vd::server {
namespace {

using namespace test;

// ---- health check ------------------------------------------------------------

struct HealthCase {
    const char* name;
    std::function<void(HttpsPeer&)> serve;  // nullptr: no peer
    std::string kind;
    // A function rather than a string, because the expected text can contain the peer's address,
    // which is known only at run time.
    std::function<std::string(const std::string& address)> message;
};

TEST(HealthCheck, EachOutcomeWithItsText) {
    const HealthCase cases[] = {
        {"200", [](HttpsPeer& p) { p.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); }); },
         "ok", [](auto&) { return "El servidor responde."; }},
        {"302 not followed",
         [](HttpsPeer& p) {
             // The redirect itself counts as an answer. Its target returns 500, so following it
             // would turn the kind from "ok" into "http" and add a second request.
             p.get("/v1/health", [](auto&, auto& res) { res.set_redirect("/elsewhere"); });
             p.get("/elsewhere", [](auto&, auto& res) { res.status = 500; });
         },
         "ok", [](auto&) { return "El servidor responde."; }},
        {"404", [](HttpsPeer&) {}, "http", [](auto& a) { return http_text(a, 404); }},
        {"500 with HTML",
         [](HttpsPeer& p) {
             p.get("/v1/health", [](auto&, auto& res) {
                 // The HTML body must not reach the user: the expected message is built from the
                 // address and the status alone.
                 res.status = 500;
                 res.set_content("<html><h1>Error</h1></html>", "text/html");
             });
         },
         "http", [](auto& a) { return http_text(a, 500); }},
    };
    for (const auto& c : cases) {
        // A new world and peer for each case keep the recorded requests and the contact state from
        // carrying over into the next one.
        World w;
        HttpsPeer peer(w.server_cert());
        c.serve(peer);
        peer.start();
        auto conn = w.connect(peer.address());
        // The second argument is where the address came from; it is handed in by the caller and
        // comes back unchanged as the status's source.
        ipc::ServerStatus st = check_server(*conn, "file");
        EXPECT_TRUE(st.configured) << c.name;
        EXPECT_EQ(st.url, peer.address()) << c.name;
        EXPECT_EQ(st.source, "file") << c.name;
        EXPECT_EQ(st.kind, c.kind) << c.name;
        EXPECT_EQ(st.message, c.message(peer.address())) << c.name;
        // An HTTP error counts as not reachable even though the peer did reply: it has no latency
        // and leaves the contact state at failed.
        EXPECT_EQ(st.reachable, c.kind == "ok") << c.name;
        EXPECT_EQ(st.latency_ms.has_value(), c.kind == "ok") << c.name;
        EXPECT_EQ(conn->contact_state(), c.kind == "ok" ? ContactState::answered : ContactState::failed) << c.name;
        // A lower bound is enough to catch a time that was left at zero.
        EXPECT_GT(st.checked_at, 1'700'000'000u);

        auto seen = peer.seen();
        // The 404 case registers no handler and its request is not recorded, hence zero. The
        // others expect exactly one, which also rules out a retry or a followed redirect.
        ASSERT_EQ(seen.size(), c.kind == "http" && std::string(c.name) == "404" ? 0u : 1u) << c.name;
        for (const auto& r : seen) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.path, "/v1/health");
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("User-Agent"), "Veldrin/0.1.0");
            // The health request goes out unsigned and does not identify the device, so these
            // headers must be absent, not merely empty.
            for (const char* h : {"Accept", "Content-Type", "X-VD-Timestamp", "X-VD-Nonce", "X-VD-Signature",
                                  "X-VD-Device"})
                EXPECT_FALSE(r.header(h)) << c.name << " sent " << h;
        }
    }
}

TEST(HealthCheck, ConnectionFailuresGetTheirClass) {
    World w;
    // This authority is not among those the world's settings accept, so a certificate it issues is
    // otherwise correct but has an unknown signer.
    Authority stranger("Autoridad desconocida");

    test::RefusingPort closed;
    const std::string refused_at = "https://127.0.0.1:" + std::to_string(closed.port);
    auto st = check_server(*w.connect(refused_at), "env");
    EXPECT_EQ(st.kind, "refused");
    EXPECT_EQ(st.message, local_refused(refused_at));
    EXPECT_EQ(st.reachable, false);
    EXPECT_FALSE(st.latency_ms);

    // The certificate names the right address, which leaves its issuer as the only reason to fail.
    HttpsPeer untrusted(stranger.issue("IP:127.0.0.1"));
    untrusted.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    untrusted.start();
    st = check_server(*w.connect(untrusted.address()), "file");
    EXPECT_EQ(st.kind, "tls");
    EXPECT_EQ(st.message, tls_text(untrusted.address()));

    // The opposite case: the issuer is the world's own, but the certificate is for a DNS name
    // while the connection goes to 127.0.0.1.
    HttpsPeer wrong_name(w.ca.issue("DNS:srv.example"));
    wrong_name.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    wrong_name.start();
    st = check_server(*w.connect(wrong_name.address()), "file");
    EXPECT_EQ(st.kind, "tls");
    EXPECT_EQ(st.message, tls_text(wrong_name.address()));
    // The handshake fails before any HTTP is sent, so the handlers registered above must not have
    // seen a request.
    EXPECT_TRUE(untrusted.seen().empty());
    EXPECT_TRUE(wrong_name.seen().empty());

    // A peer that takes the connection and never says a word: the agent's own limit ends it.
    test::SilentPort silent;
    const std::string silent_at = "https://127.0.0.1:" + std::to_string(silent.port);
    AgentSettings quick = w.settings();
    // Shortens the wait to 300 ms and keeps the world's other settings, so the test reaches the
    // timeout without sitting through the full limit.
    quick.request_limit = std::chrono::milliseconds(300);
    auto conn = w.connect(silent_at, quick);
    st = check_server(*conn, "file");
    EXPECT_EQ(st.kind, "timeout");
    EXPECT_EQ(st.message, timeout_text(silent_at));
    EXPECT_EQ(conn->contact_state(), ContactState::failed);
}

TEST(HealthCheck, NoAddressOrARefusedOneSendsNothing) {
    World w;
    // With no address, the status has neither a URL nor a result. That differs from an address
    // that exists but breaks a rule, which is configured and has its URL shown.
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
    // The rule stops the check before any connection, so the state stays not_contacted instead of
    // becoming failed.
    EXPECT_EQ(conn->contact_state(), ContactState::not_contacted);

    // In a URL, what stands before the @ is user information, so the host here is example.org and
    // not localhost. A rule that only compared the beginning of the text would let this plain HTTP
    // address through.
    st = check_server(*w.connect("http://localhost:1@example.org"), "file");
    EXPECT_EQ(st.kind, "other");
}

TEST(HealthCheck, TrailingSlashesStayInTheSlotButNotInTheRequest) {
    World w;
    HttpsPeer peer(w.server_cert());
    peer.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    peer.start();
    // The status repeats the address with its three slashes, while the request path must be
    // /v1/health and not ////v1/health.
    auto st = check_server(*w.connect(peer.address() + "///"), "file");
    EXPECT_EQ(st.kind, "ok");
    EXPECT_EQ(st.url, peer.address() + "///");
    ASSERT_EQ(peer.seen().size(), 1u);
    EXPECT_EQ(peer.seen()[0].path, "/v1/health");
}

TEST(HealthCheck, TheAnswerCountsWithoutItsBody) {
    World w;
    // Declared before the peer and therefore destroyed after it, since the peer serves this
    // object's handler.
    StalledBody stalled;
    HttpsPeer peer(w.server_cert());
    peer.get("/v1/health", stalled.handler());
    peer.start();
    auto conn = w.connect(peer.address());  // the full limit: the check must not wait for the body
    auto st = check_server(*conn, "file");
    // Released only after the check has returned, so the "ok" below cannot have depended on a
    // complete body.
    stalled.release();
    EXPECT_EQ(st.kind, "ok");
    EXPECT_TRUE(st.latency_ms);
}

TEST(HealthCheck, CancelEndsARequestInFlight) {
    World w;
    test::SilentPort silent;
    auto conn = w.connect("https://127.0.0.1:" + std::to_string(silent.port));  // the full 12 s limit
    ipc::ServerStatus st;
    // The thread writes st by reference; the test must not read it until the join below.
    std::thread check([&] { st = check_server(*conn, "file"); });
    // Once the connection is taken, the request is in flight.
    unique_fd taken(::accept4(silent.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken);
    conn->cancel_requests();
    check.join();
    // The exact kind is left open; what matters is that a cancelled check ends and is not reported
    // as a success.
    EXPECT_EQ(st.reachable, false);
    EXPECT_NE(st.kind, "ok");
}

// ---- trusted authorities ---------------------------------------------------------

TEST(TrustedAuthorities, TheFileAddsToTheSystemStore) {
    World w;
    Authority system_ca("Autoridad del sistema");
    auto system_pem = system_ca.write_pem(w.dir.path(), "system.pem");
    // OpenSSL's default store is where the system's authorities come from.
    ScopedEnv system_file("SSL_CERT_FILE", system_pem.c_str());
    ScopedEnv system_dir("SSL_CERT_DIR", w.dir.mkdir("no-certs").c_str());

    HttpsPeer by_system(system_ca.issue("IP:127.0.0.1"));
    HttpsPeer by_extra(w.server_cert());
    for (HttpsPeer* p : {&by_system, &by_extra}) {
        p->get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
        p->start();
    }
    // Has no extra authority file, so connections made with it rely on the system store alone.
    AgentSettings plain;
    // The four checks form a table. Without the extra file, only the system's peer is accepted;
    // with it, both are. The third shows that the file adds to the store and does not replace it.
    EXPECT_EQ(check_server(*w.connect(by_system.address(), plain), "file").kind, "ok");
    EXPECT_EQ(check_server(*w.connect(by_extra.address(), plain), "file").kind, "tls");
    EXPECT_EQ(check_server(*w.connect(by_system.address()), "file").kind, "ok") << "the system store is kept";
    EXPECT_EQ(check_server(*w.connect(by_extra.address()), "file").kind, "ok");

    {
        // The inner block limits the variable to this check, where the settings are read from the
        // environment instead of being set by hand.
        ScopedEnv ca("VELDRIN_CA_FILE", w.ca_file.c_str());
        EXPECT_EQ(check_server(*w.connect(by_extra.address(), AgentSettings::from_env()), "file").kind, "ok");
    }

    // An authority file that was named but cannot be read is an error of its own. Falling back
    // silently to the system store would give "tls" for this peer, not "other".
    AgentSettings missing;
    missing.ca_file = w.dir.path() / "missing.pem";
    auto st = check_server(*w.connect(by_extra.address(), missing), "file");
    EXPECT_EQ(st.kind, "other");
    EXPECT_TRUE(st.message.starts_with("No se pudo conectar con " + by_extra.address() +
                                       ". Detalle técnico: no se pudo leer el archivo de autoridades de "
                                       "VELDRIN_CA_FILE"))
        << st.message;
    // A file that can be read but holds no certificate is refused as well, so a wrong file is
    // noticed.
    std::ofstream(w.dir.path() / "empty.pem") << "no certificates here\n";
    missing.ca_file = w.dir.path() / "empty.pem";
    EXPECT_EQ(check_server(*w.connect(by_extra.address(), missing), "file").kind, "other");
}

// ---- changing the address ------------------------------------------------------------

TEST(SetServer, ChecksInOrderThenSavesAndChecks) {
    World w;
    HttpsPeer peer(w.server_cert());
    peer.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    peer.start();
    auto conn = w.connect(std::nullopt);
    // Carries both surrounding blanks and trailing slashes. Unlike an address read at start, one
    // set here is trimmed of both before it is saved, as the file contents below show.
    const ipc::ServerCall::Set to_peer{"  " + peer.address() + "//  "};

    // The last argument says whether the caller is elevated. A valid address is used so that
    // nothing else can cause the refusal.
    auto r = set_server(*conn, to_peer, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, vd::ErrorCode::needs_admin);
    EXPECT_EQ(r.error().message, "Cambiar la dirección del servidor necesita permisos de administrador.");
    {
        ScopedEnv env("VELDRIN_SERVER", "https://env.example");
        EXPECT_EQ(set_server(*conn, to_peer, false).error().code, vd::ErrorCode::needs_admin) << "elevation is checked first";
        // The address is invalid too, yet the answer is env_override. Together with the line above
        // this fixes the order: elevation, then the environment variable, then the address rules.
        auto over = set_server(*conn, ipc::ServerCall::Set{"ftp://bad"}, true);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().code, vd::ErrorCode::env_override);
        EXPECT_EQ(over.error().message,
                  "La dirección la fija la variable de entorno VELDRIN_SERVER y tiene prioridad: quítala para poder "
                  "cambiarla desde aquí.");
    }
    auto bad = set_server(*conn, ipc::ServerCall::Set{"http://localhost:1@example.org"}, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, vd::ErrorCode::insecure_server_url);
    // A refused address must leave no trace on disk.
    EXPECT_FALSE(std::filesystem::exists(w.data / "server.json"));

    // All the checks pass now, so one call saves the address, switches the existing connection to
    // it and returns the result of a health check against it.
    auto set = set_server(*conn, to_peer, true);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(read_all(w.data / "server.json"), "{\"url\":\"" + peer.address() + "\"}");
    // No temporary file may remain once the address is saved.
    EXPECT_FALSE(std::filesystem::exists(w.data / "server.tmp"));
    EXPECT_EQ(set->source, "file");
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
    EXPECT_EQ(conn->contact_state(), ContactState::not_contacted);
    // An absent value clears the address just like a blank one. The file is already gone by now,
    // so clearing twice must also succeed.
    auto absent = server_call(*conn, ipc::ServerCall{ipc::ServerCall::Set{std::nullopt}}, true);
    ASSERT_TRUE(absent) << "a missing file is no failure";

    // Checking changes nothing and therefore works without elevation, unlike the Set calls above.
    auto checked = server_call(*conn, ipc::ServerCall{ipc::ServerCall::Check{}}, false);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->kind, "not_configured");
}

TEST(SetServer, AFileThatCannotBeWrittenKeepsTheAddress) {
    World w;
    // A folder that is not empty occupies the file's name, so a file can neither be renamed over
    // it nor written in its place.
    std::filesystem::create_directories(w.data / "server.json" / "in-the-way");
    auto conn = w.connect("https://before.example");
    auto r = set_server(*conn, ipc::ServerCall::Set{"https://after.example"}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, vd::ErrorCode::io);
    EXPECT_TRUE(r.error().message.starts_with("No se pudo guardar la dirección del servidor: ")) << r.error().message;
    // The address in use may change only once the file is saved. Otherwise the process would work
    // with an address that is lost at the next start.
    EXPECT_EQ(conn->server_url(), "https://before.example");
}

}  // namespace
}  // namespace vd::server
