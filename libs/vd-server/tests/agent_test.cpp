/*
 * Checks three pieces: an agent that keeps its HTTPS connection between posts, the sorting of
 * transport error texts into a kind with a message for the user, and the reading of a server's
 * error body. The first runs against a real local peer; the other two are tables of texts fed
 * straight to the functions. Where a test needs the value of an optional result, it asserts that
 * there is one before using it.
 */
#include "vd/server/agent.hpp"

#include <gtest/gtest.h>

#include "peer_world.hpp"

namespace vd::server {
namespace {

TEST(AgentRequests, OneAgentKeepsItsConnectionAndItsTlsSetUp) {
    // A session polls and pushes for as long as it lasts: a new TLS set-up
    // (and a fresh read of the trust store) for each request cost it dearly.
    test::World w;
    test::HttpsPeer peer(w.server_cert());
    peer.post("/poll", [](auto&, auto& res) { res.set_content("", "application/octet-stream"); });
    peer.start();
    // One agent serves all three posts; making it inside the loop would open a new connection each
    // time and defeat the test.
    auto agent = Agent::make(peer.address(), w.settings());
    ASSERT_TRUE(agent);
    for (int i = 0; i < 3; ++i) {
        auto answer = agent->post(peer.address() + "/poll", {}, "");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 200);
    }
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 3u);
    // A new TCP connection would come from another client port, so an equal port shows that the
    // first connection, and with it its TLS session, was used again.
    EXPECT_EQ(seen[1].client_port, seen[0].client_port);
    EXPECT_EQ(seen[2].client_port, seen[0].client_port);
}

TEST(ConnectionError, ClassifiedByTheFirstMatchingClass) {
    const std::string local = "https://127.0.0.1:8443";
    const std::string remote = "https://srv.example";
    struct Case {
        std::string address;
        std::string transport;
        ConnectionKind kind;
        std::string message;
    };
    // Matching ignores letter case, and the first class that fits wins: "operation timed out;
    // certificate" is a timeout and not a TLS failure. A refusal has two texts, one for a local
    // address with a hint that it is this same computer and one for a remote server. Text that
    // fits no class is quoted in the message.
    const Case cases[] = {
        {local, "os error 10061", ConnectionKind::refused,
         "No hay ningún servidor de Veldrin escuchando en https://127.0.0.1:8443. La dirección 127.0.0.1 es este "
         "mismo equipo: si el servidor está en otro equipo o en un VPS, configura su dirección https:// en "
         "Configuración → Servidor; si debe estar aquí, arráncalo."},
        {"http://localhost:9", "Connection REFUSED", ConnectionKind::refused,
         "No hay ningún servidor de Veldrin escuchando en http://localhost:9. La dirección 127.0.0.1 es este mismo "
         "equipo: si el servidor está en otro equipo o en un VPS, configura su dirección https:// en Configuración → "
         "Servidor; si debe estar aquí, arráncalo."},
        {remote, "conexión rechazada (os error 10061)", ConnectionKind::refused,
         "El servidor https://srv.example rechazó la conexión. Comprueba que el servicio está en marcha y que el "
         "puerto está abierto en el cortafuegos."},
        {remote, "operation timed out; certificate", ConnectionKind::timeout,
         "El servidor https://srv.example no respondió a tiempo. Puede estar caído, con la red sin conexión o "
         "bloqueado por un cortafuegos."},
        {remote, "Could not resolve host: srv.example", ConnectionKind::dns,
         "No se encontró el servidor https://srv.example. Revisa que el nombre está bien escrito y que este equipo "
         "tiene conexión a internet."},
        {remote, "SSL CERTIFICATE problem", ConnectionKind::tls,
         "No se pudo establecer una conexión segura con https://srv.example (certificado o cifrado no válido). Revisa "
         "el certificado del servidor y la fecha del equipo."},
        {remote, "Weird Failure #7", ConnectionKind::other,
         "No se pudo conectar con https://srv.example. Detalle técnico: Weird Failure #7"},
    };
    for (const auto& c : cases) {
        ServerError e = classify_connection_error(c.address, c.transport);
        EXPECT_EQ(e.code(), "offline") << c.transport;
        ASSERT_TRUE(e.kind) << c.transport;
        EXPECT_EQ(*e.kind, c.kind) << c.transport;
        EXPECT_EQ(e.message(), c.message) << c.transport;
    }
}

TEST(ErrorBody, ReadOnlyInItsOwnShape) {
    struct Case {
        std::string body;
        std::optional<std::pair<std::string, std::string>> read;
    };
    // Each level may be an object or an array in field order, code before message, so [["c","m"]]
    // reads like the full object. Extra keys are ignored and key order is free, but a repeated or
    // absent field, a value that is not a text, or anything but white space after the end gives no
    // result.
    const Case cases[] = {
        {R"({"error":{"code":"not_found","message":"No existe el ticket."}})", {{"not_found", "No existe el ticket."}}},
        {R"( {"x":1,"error":{"message":"m","code":"c","extra":[]}} )", {{"c", "m"}}},
        {R"({"error":["c","m"]})", {{"c", "m"}}},
        {R"([["c","m"]])", {{"c", "m"}}},
        {R"({"error":{"code":"c","message":"m","code":"d"}})", std::nullopt},
        {R"({"error":{"code":"c"}})", std::nullopt},
        {R"({"error":{"code":1,"message":"m"}})", std::nullopt},
        {R"({"error":"boom"})", std::nullopt},
        {R"({"error":{"code":"c","message":"m"}} trailing)", std::nullopt},
        {"<html><body>500 Internal Server Error</body></html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_error_body(c.body);
        if (c.read) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(r->code, c.read->first);
            EXPECT_EQ(r->message, c.read->second);
        } else {
            EXPECT_FALSE(r) << c.body;
        }
    }
    auto wrong = parse_error_body(R"({"error":7})");
    ASSERT_FALSE(wrong);
    // The error is a text that names the type expected at that point, here the inner one, since 7
    // is neither an object nor an array.
    EXPECT_NE(wrong.error().find("struct ErrorInner"), std::string::npos) << wrong.error();
}

}  // namespace
}  // namespace vd::server
