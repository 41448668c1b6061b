// Signed requests and support tickets against real HTTPS peers on 127.0.0.1,
// and what odd servers get.
#include <gtest/gtest.h>

#include "peer_world.hpp"
#include "vd/server/address.hpp"
#include "vd/server/health.hpp"
#include "vd/server/support.hpp"

namespace vd::server {
namespace {

using namespace test;

// ---- signed requests and tickets -----------------------------------------------------

// A ticket server that echoes what it was sent.
void serve_tickets(HttpsPeer& peer) {
    // Answers with the path the request arrived on, so a test can compare the reply with the path
    // it expected and see that the JSON comes back unchanged.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("{\"path\":\"" + req.path + "\"}", "application/json");
    };
    peer.post("/v1/tickets/list", [](auto&, auto& res) {
        res.set_content(R"({"tickets":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","subject":"Hola"}]})",
                        "application/json");
    });
    peer.post("/v1/tickets/create", echo);
    // The middle segment matches any run without a slash, so the id's form is not checked here: a
    // malformed id that got through would still be answered and recorded.
    peer.post(R"(/v1/tickets/[^/]+/(get|reply|remote))", echo);
}

// Sends two signed requests and rebuilds everything a server would check: header forms, the device
// id, and the signature over the request exactly as it arrived.
TEST(SignedRequests, EveryHeaderAsSignedAndVerifiable) {
    World w;
    HttpsPeer peer(w.server_cert());
    serve_tickets(peer);
    peer.start();
    auto conn = w.connect(peer.address());
    ASSERT_FALSE(conn->key_error()) << conn->key_error()->message();

    // The clock is read on both sides of the calls, so each timestamp must fall between the two
    // readings without assuming how long a request takes.
    const auto before = unix_now();
    auto reply = support_call(*conn, ipc::SupportCall{ipc::SupportCall::Create{"Asunto", "Cuerpo"}});
    auto again = support_call(*conn, ipc::SupportCall{ipc::SupportCall::List{}});
    const auto after = unix_now();
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(conn->contact_state(), ContactState::answered);

    // The device's public key, from the seed in device.key itself.
    const std::string seed = read_all(w.data / "device.key");
    // Must stop the test on failure, because the next call reads exactly 32 bytes from this
    // buffer.
    ASSERT_EQ(seed.size(), 32u);
    // Derives the public key with OpenSSL straight from the file, so the signature check does not
    // lean on the key code under test.
    std::unique_ptr<EVP_PKEY, test::PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32));
    std::array<std::uint8_t, 32> pub{};
    // In and out: the room in pub on entry, the bytes written on return.
    std::size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len), 1);

    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    auto made_of = [](const std::string& text, std::size_t size, std::string_view alphabet) {
        return text.size() == size && text.find_first_not_of(alphabet) == std::string::npos;
    };
    const std::string_view digits = "0123456789";
    const std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "Veldrin/0.1.0");
        // An empty optional means the header was not sent at all, which is stricter than sent with
        // an empty value.
        EXPECT_FALSE(r.header("Accept"));
        EXPECT_FALSE(r.header("Expect"));
        auto ts = r.header("X-VD-Timestamp").value_or("");
        auto nonce = r.header("X-VD-Nonce").value_or("");
        auto sig = r.header("X-VD-Signature").value_or("");
        // Passing the text's own size makes the length test trivially true, so only the alphabet
        // counts. "0" passes and "017" does not. It has to be an ASSERT ahead of std::stoull,
        // which throws on text without digits.
        ASSERT_TRUE(made_of(ts, ts.size(), digits) && !ts.empty() && (ts == "0" || ts[0] != '0')) << ts;
        EXPECT_GE(std::stoull(ts), before);
        EXPECT_LE(std::stoull(ts), after);
        EXPECT_TRUE(made_of(nonce, 32, "0123456789abcdef")) << nonce;
        // A 64-byte signature is 512 bits; at 6 bits a character that takes 85.33, so 86
        // characters of unpadded base64url.
        ASSERT_TRUE(made_of(sig, 86, url_alphabet)) << sig;
        EXPECT_EQ(r.header("X-VD-Device"), device_id_from_key(pub));
        auto raw = test::decode_base64url(sig);
        ASSERT_TRUE(raw);
        ASSERT_EQ(raw->size(), 64u);
        // Rebuilt from what the peer received, not from what was meant to be sent. Six parts are
        // joined by newlines with none at the end, and the body enters only as its SHA-256 in hex,
        // so a change to path, time, nonce or body breaks the signature.
        const std::string message = "VD1\nPOST\n" + r.path + "\n" + ts + "\n" + nonce + "\n" + sha256_hex(r.body);
        EXPECT_TRUE(test::verifies(pub, message, *raw)) << r.path;
        // One extra newline must make the check fail, which also proves that verifies can say no.
        EXPECT_FALSE(test::verifies(pub, message + "\n", *raw));
    }
    // Two requests may share a timestamp within the same second, so the nonce is what has to
    // differ.
    EXPECT_NE(seen[0].header("X-VD-Nonce"), seen[1].header("X-VD-Nonce"));
}

TEST(SignedRequests, TheHeadersComeInTheirOrder) {
    vd::test::TempDir dir;
    auto key = DeviceKey::load_or_create(dir.path());
    ASSERT_TRUE(key);
    auto headers = signed_headers("/v1/tickets/list", "", *key, key->device_id());
    ASSERT_TRUE(headers);
    std::vector<std::string> names;
    // Keeps only the names, in sequence: the values change with each call, and the map a peer
    // records could not show this order.
    for (const auto& h : *headers) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-VD-Timestamp", "X-VD-Nonce", "X-VD-Signature",
                                               "X-VD-Device"}));
    // With no device id the X-VD-Device header is left out rather than sent empty, which leaves
    // four of the five.
    auto without = signed_headers("/v1/tickets/list", "", *key, std::nullopt);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->size(), 4u);
    // Fixed inputs pin the joined text byte for byte: the time is plain decimal, and the nonce and
    // the body hash go in as given.
    EXPECT_EQ(signed_message("/p", 17, "00ab", "ff"), "VD1\nPOST\n/p\n17\n00ab\nff");
}

TEST(Tickets, EachOperationWithItsPathAndBody) {
    World w;
    HttpsPeer peer(w.server_cert());
    serve_tickets(peer);
    peer.start();
    // The trailing slash is deliberate: the expected paths still start with a single slash, while
    // the reply must name the address with the slash kept.
    auto conn = w.connect(peer.address() + "/");
    // Upper-case hex is accepted and must reach the path as typed, not lowered.
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Case {
        ipc::SupportCall call;
        std::string path;
        std::string body;
    };
    // The row of 36 hyphens shows that the id check looks at length and alphabet, not at where the
    // hyphens stand. The first Create row covers escaping: quotes, newline, tab and backslash
    // travel as JSON escapes, while the accented letters stay raw UTF-8.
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
        ASSERT_TRUE(reply) << c.path << ": " << reply.error().message();
        EXPECT_EQ(reply->server, peer.address() + "/") << "the address as the slot holds it";
        auto seen = peer.seen();
        // One connection serves all the rows, so the record grows by exactly one per call; a retry
        // or a missing request shows up here, and back() below is sure to have an element.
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
    // In turn: 35 characters, a letter outside hex, 37 characters, nothing, and dots with slashes
    // that would climb out of /v1/tickets/ if pasted into a path.
    const std::string ids[] = {std::string(kTicket).substr(1), std::string(kTicket).replace(0, 1, "g"),
                               std::string(kTicket) + "0", "", "../../v1/mgmt/poll/aaaaaaaaaaaaaaaaaaaaa"};
    for (const auto& id : ids) {
        // These three are the operations tried with an id, since List and Create carry none.
        for (ipc::SupportCall call : {ipc::SupportCall{ipc::SupportCall::Get{id}},
                                      ipc::SupportCall{ipc::SupportCall::Reply{id, "x"}},
                                      ipc::SupportCall{ipc::SupportCall::Remote{id, true, true}}}) {
            auto r = support_call(*conn, call);
            ASSERT_FALSE(r) << id;
            EXPECT_EQ(r.error().code(), "bad_request");
            EXPECT_EQ(r.error().message(), "Identificador de ticket no válido.");
        }
    }
    // Read after every combination of id and operation, so none of the refusals above reached the
    // network.
    EXPECT_TRUE(peer.seen().empty());
}

TEST(Tickets, OnlyTicketAndManagementPathsAfterTheAddress) {
    World w;
    // This path would be refused as well, so getting server_not_configured proves the order of the
    // two checks.
    auto unconfigured = support_request(*w.connect(std::nullopt), "/v2/whatever", "{}");
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().code(), "server_not_configured") << "the address is checked first";
    auto insecure = support_call(*w.connect("http://remote.example"), ipc::SupportCall{ipc::SupportCall::List{}});
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().code(), "insecure_server_url");

    HttpsPeer peer(w.server_cert());
    // Matches any path on purpose. Only requests that find a handler are recorded, so without this
    // catch-all a bad path that slipped through would get a 404 and the check for an empty record
    // would still pass.
    peer.post(".*", [](auto&, auto& res) { res.set_content("{}", "application/json"); });
    peer.start();
    auto conn = w.connect(peer.address());
    // Covers dot segments, prefixes outside tickets and mgmt, a missing first slash, and
    // characters that would change how the path is read: space, ?, #, %, backslash, and a CR LF
    // that would start a new header line.
    for (const char* path : {"/v1/mgmt/../tickets/list", "/v1/tickets/a/../../x", "/v1/security/pack", "/v2/tickets/",
                             "v1/tickets/list", "/v1/tickets/a b", "/v1/tickets/a?b", "/v1/tickets/a#b",
                             "/v1/tickets/%2e%2e/x", "/v1/tickets/a\r\nX: y", "/v1/mgmt/a\\b"}) {
        auto r = support_request(*conn, path, "{}");
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().code(), "bad_request") << path;
        EXPECT_EQ(r.error().message(), "ruta de soporte no válida") << path;
    }
    EXPECT_TRUE(peer.seen().empty());
    // The counterpart of the refusals: a well-formed management path on the same connection goes
    // through with its body untouched.
    auto poll = support_request(*conn, "/v1/mgmt/poll", R"({"device":"x"})");
    ASSERT_TRUE(poll) << poll.error().message();
    ASSERT_EQ(peer.seen().size(), 1u);
    EXPECT_EQ(peer.seen()[0].path, "/v1/mgmt/poll");
    EXPECT_EQ(peer.seen()[0].body, R"({"device":"x"})");
}

TEST(Tickets, WithoutADeviceKeyNothingIsSent) {
    World w;
    std::filesystem::create_directories(w.data);
    // Five bytes instead of the 32 of a seed. The temporary stream is closed at the end of this
    // statement, so the file is complete before the connection loads it.
    std::ofstream(w.data / "device.key") << "short";
    ::chmod((w.data / "device.key").c_str(), 0600);
    HttpsPeer peer(w.server_cert());
    serve_tickets(peer);
    peer.get("/v1/health", [](auto&, auto& res) { res.set_content("ok", "text/plain"); });
    peer.start();
    auto conn = w.connect(peer.address());
    // Loading still yields a connection when the key is bad; the error is kept on it and comes
    // back from each signed call.
    ASSERT_TRUE(conn->key_error());
    EXPECT_EQ(conn->key_error()->code(), "device_key");
    auto r = support_call(*conn, ipc::SupportCall{ipc::SupportCall::List{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "device_key");
    EXPECT_EQ(r.error().message(), "la clave del dispositivo está dañada");
    // Has to come before check_server below, whose GET is recorded by the same peer.
    EXPECT_TRUE(peer.seen().empty()) << "never sent unsigned";
    // The damaged file is left as it was, not replaced by a new key, which would give the device
    // another identity.
    EXPECT_EQ(read_all(w.data / "device.key"), "short");
    EXPECT_EQ(check_server(*conn, "file").kind, "ok") << "the health check needs no key";
}

// ---- what odd servers get ------------------------------------------------------------

struct AnswerCase {
    const char* name;
    httplib::Server::Handler answer;  // of POST /v1/tickets/list
    std::string code;                 // empty: success with `text` as json
    // With a code it is the expected error message; without one, the body that must come back byte
    // for byte.
    std::string text;
};

TEST(ServerAnswers, EachGetsItsText) {
    // Captures by value because the handler runs on the peer's thread, long after this call's
    // arguments are gone.
    auto status = [](int code, std::string body, const char* type) {
        return [code, body, type](const httplib::Request&, httplib::Response& res) {
            res.status = code;
            res.set_content(body, type);
        };
    };
    // 10 * 1024 * 1024 = 10485760 bytes, the largest body still accepted; one more byte must fail.
    const std::string exactly_limit(kBodyLimit, 'x');
    // An error body supplies its own code and message only when it is valid UTF-8, within the
    // limit, free of repeated keys and trailing data, and has texts for both; otherwise the status
    // number makes the message. A success body is checked for UTF-8 and size but not parsed, which
    // is why HTML passes. The 302 counts as a success with its own empty body.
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
        {"body not UTF-8", status(200, "{\"a\":\"\xff\xfe\"}", "application/json"), "server_error",
         "respuesta del servidor ilegible"},
        {"error body not UTF-8",
         status(404, "{\"error\":{\"code\":\"x\",\"message\":\"\xc3\"}}", "application/json"), "server_error",
         "el servidor respondió 404"},
        {"HTML 200 passes unread", status(200, "<html>hola</html>", "text/html"), "", "<html>hola</html>"},
        {"redirect not followed", [](auto&, auto& res) { res.set_redirect("/v1/tickets/elsewhere", 302); }, "", ""},
        {"exactly the limit", status(200, exactly_limit, "application/json"), "", exactly_limit},
        {"over the limit", status(200, exactly_limit + "x", "application/json"), "server_error",
         "la respuesta del servidor supera el límite de 10485760 bytes"},
        {"over the limit, unannounced",
         [](auto&, httplib::Response& res) {
             // Chunked, so no Content-Length gives the size away and the limit has to act while
             // the body is being read.
             res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
                 // 160 chunks of 65536 bytes make exactly 10485760, which is not above the limit,
                 // so a 161st is sent and the total reaches 10551296 before the body ends.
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
    // Each row gets a new peer and connection, so the request count at the end belongs to that row
    // alone.
    for (const auto& c : cases) {
        World w;
        HttpsPeer peer(w.server_cert());
        peer.post("/v1/tickets/list", c.answer);
        // Where the 302 row points: following it would return "followed" and add a second recorded
        // request.
        peer.post("/v1/tickets/elsewhere", [](auto&, auto& res) { res.set_content("followed", "text/plain"); });
        peer.start();
        auto conn = w.connect(peer.address());
        auto r = support_call(*conn, ipc::SupportCall{ipc::SupportCall::List{}});
        if (c.code.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            // Compared inside EXPECT_TRUE and cut to 80 characters so that a failure does not
            // print 10 MiB.
            EXPECT_TRUE(r->json == c.text) << c.name << ": " << r->json.substr(0, 80);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().code(), c.code) << c.name;
            EXPECT_EQ(r.error().message(), c.text) << c.name;
        }
        EXPECT_EQ(peer.seen().size(), 1u) << c.name << ": a redirect is never followed";
    }
}

TEST(ServerAnswers, ABodyCutShortIsUnreadable) {
    World w;
    HttpsPeer peer(w.server_cert());
    peer.post("/v1/tickets/list", [](auto&, httplib::Response& res) {
        // Announces 1000 bytes, sends one, then drops the connection.
        res.set_content_provider(1000, "application/json",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The call at offset 0 writes the byte and returns true; the
                                     // next comes with offset 1 and returns false, which makes the
                                     // library give up on the response.
                                     return offset == 0 && sink.write("{", 1);
                                 });
    });
    peer.start();
    auto conn = w.connect(peer.address());
    auto r = support_call(*conn, ipc::SupportCall{ipc::SupportCall::List{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "server_error");
    // Only the start is fixed, because the rest carries the detail of the read failure.
    EXPECT_TRUE(r.error().message().starts_with("no se pudo leer la respuesta del servidor: ")) << r.error().message();
    // A status line did arrive, yet the contact counts as failed because the body never completed.
    EXPECT_EQ(conn->contact_state(), ContactState::failed);
}

TEST(ServerAnswers, ASilentServerTimesOutWithinTheLimit) {
    World w;
    // The kernel completes the TCP connection but nobody accepts it, so the client waits for a TLS
    // answer that never comes.
    test::SilentPort silent;
    const std::string at = "https://127.0.0.1:" + std::to_string(silent.port);
    AgentSettings quick = w.settings();
    // Short enough to keep the test quick; the limit is set in the settings, so the connection
    // must take it from there.
    quick.request_limit = std::chrono::milliseconds(300);
    auto conn = w.connect(at, quick);
    auto r = support_request(*conn, "/v1/tickets/list", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "offline");
    EXPECT_EQ(r.error().kind, ConnectionKind::timeout);
    EXPECT_EQ(r.error().message(), timeout_text(at));
    EXPECT_EQ(conn->contact_state(), ContactState::failed);

    // Bound but not listening, so connecting is refused at once; holding the socket keeps another
    // process from taking the port meanwhile.
    test::RefusingPort closed;
    const std::string refused_at = "https://127.0.0.1:" + std::to_string(closed.port);
    auto refused = support_request(*w.connect(refused_at), "/v1/tickets/list", "{}");
    ASSERT_FALSE(refused);
    // The kind is what separates this from the silent port.
    EXPECT_EQ(refused.error().kind, ConnectionKind::refused);
    EXPECT_EQ(refused.error().message(), local_refused(refused_at));
}

}  // namespace
}  // namespace vd::server
