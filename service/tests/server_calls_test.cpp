// The server and support calls through the service, against a real HTTPS
// peer on 127.0.0.1 that trusts nothing but a throwaway authority.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "peer_world.hpp"
#include "service_fixture.hpp"
#include "vd/base/log.hpp"
#include "vd/test/log_capture.hpp"

namespace vd::service {
namespace {

using ipc::Call;
using ipc::Reply;
using server::test::HttpsPeer;
using server::test::ScopedEnv;
using server::test::World;
using testing::ServiceFixture;
using vd::test::read_file;
using vd::test::write_file;

constexpr const char* kTicket = server::test::kTicket;
// A caller that passes the administrator check on Set. The calls that give no client use a default
// ClientInfo, which is not elevated.
const ipc::ClientInfo kAdmin{.elevated = true};

// A peer that answers the health check and every ticket path with what it was sent.
void serve(HttpsPeer& peer) {
    peer.get("/v1/health", [](auto&, httplib::Response& res) { res.set_content("{\"ok\":true}", "application/json"); });
    // The pattern covers list, create and the paths made of an id and a verb. It doesn't check the
    // id, so a malformed one that got past the service would still be answered and show up in
    // seen().
    peer.post(R"(/v1/tickets/.+)", [](const httplib::Request& req, httplib::Response& res) {
        // The request body picks the outcome: text containing "cerrado" gets a 409 with an error
        // object, and anything else gets the echo below. A test asks for the failure just by what
        // it writes in a reply.
        if (req.body.find("cerrado") != std::string::npos) {
            res.status = 409;
            res.set_content(R"({"error":{"code":"ticket_closed","message":"El ticket está cerrado."}})",
                            "application/json");
            return;
        }
        // Echoing the path lets a test compare the whole reply and so prove which path the service
        // asked for.
        res.set_content("{\"seen\":\"" + req.path + "\"}", "application/json");
    });
}

// A peer and a service that trusts its authority. The member order matters: the peer takes its
// certificate from `world`, and destruction runs backwards, so the service goes first and the peer
// it talks to is still there until then. The tests set VELDRIN_SERVER after building this, which
// works because the address is looked up again on later calls.
struct ServerWorld {
    World world;
    HttpsPeer peer{world.server_cert()};
    // Optional so that the constructor can build it last, once the peer is listening and its
    // authority file can be handed over.
    std::optional<ServiceFixture> f;
    ServerWorld() {
        serve(peer);
        peer.start();
        f.emplace(true, world.ca_file);
    }
    // The newest record is at the back, which is why the tests look at back() right after a call.
    // The list is empty until a recorded call is made.
    std::vector<ipc::OpRecord> records() { return f->state->history->snapshot(); }
};

// Gives null when the reply is not an error. The pointer leads into `reply`, so pass a named
// variable that outlives its use and check for null before reading it.
const Reply::Error* error_of(const Reply& reply) { return std::get_if<Reply::Error>(&reply.value); }

// The checks run in a fixed order: permissions first, then the environment variable, then the
// address itself. Rows that break several rules at once show which one answers.
TEST(ServerCall, SetRefusalsInTheirOrderTouchNothing) {
    ServerWorld w;
    const std::string needs_admin = "Cambiar la dirección del servidor necesita permisos de administrador.";
    const std::string env_override =
        "La dirección la fija la variable de entorno VELDRIN_SERVER y tiene prioridad: quítala para poder "
        "cambiarla desde aquí.";
    // An empty `message` means that only the code is compared for that row.
    struct Case {
        const char* name;
        const char* env;
        ipc::ClientInfo client;
        std::optional<std::string> url;
        const char* code;
        std::string message;
    };
    // The first row breaks all three rules and gets needs_admin; the third is the same with an
    // elevated caller and gets env_override. In the fourth the variable holds only blanks, so it
    // counts as not set and the address is judged: plain http is refused.
    const Case cases[] = {
        {"not elevated, whatever else", "https://env.example", {}, "nope", "needs_admin", needs_admin},
        {"not elevated, a good address", nullptr, {}, w.peer.address(), "needs_admin", needs_admin},
        {"the variable wins over a bad address", "https://env.example", kAdmin, "nope", "env_override",
         env_override},
        {"a blank variable does not", "   ", kAdmin, "http://example.org", "insecure_server_url", ""},
        {"no scheme", nullptr, kAdmin, "example.org", "bad_server_url", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VELDRIN_SERVER", c.env);
        auto reply = w.f->call({ipc::ServerCall{ipc::ServerCall::Set{c.url}}}, c.client);
        ASSERT_TRUE(error_of(reply)) << c.name;
        EXPECT_EQ(error_of(reply)->code, c.code) << c.name;
        if (!c.message.empty()) EXPECT_EQ(error_of(reply)->message, c.message) << c.name;
        // A refusal must come before the write; otherwise a rejected address would be picked up at
        // the next start.
        EXPECT_FALSE(std::filesystem::exists(w.f->data_dir() / "server.json")) << c.name;
        // Each refusal closes its own record as failed, with the refusal's text.
        auto last = w.records().back();
        EXPECT_EQ(last.section, "settings");
        EXPECT_EQ(last.action, "Dirección del servidor cambiada");
        EXPECT_EQ(last.status, "failed") << c.name;
        EXPECT_EQ(last.error, error_of(reply)->message) << c.name;
    }
    // One record for each refused call, five in all, so no refusal is recorded twice or left out.
    EXPECT_EQ(w.records().size(), std::size(cases));
    // The second row carries the peer's real address, so this also shows that a caller without
    // permission can't make the service contact the address it sends.
    EXPECT_TRUE(w.peer.seen().empty());
    EXPECT_EQ(w.f->state->server->server_url(), std::nullopt);
}

// Set does its work in one call: it cleans the address, writes server.json, contacts the server
// and answers with the status it found.
TEST(ServerCall, SetWritesTheFileAndChecksTheNewAddress) {
    ServerWorld w;
    ScopedEnv env("VELDRIN_SERVER", nullptr);
    // The blanks around the address and its final slash are dropped before it is stored, so both
    // the status and the file hold exactly peer.address().
    auto reply = w.f->call({ipc::ServerCall{ipc::ServerCall::Set{" " + w.peer.address() + "/ "}}}, kAdmin);
    // The text after << is evaluated only when the assertion fails, so the null that error_of
    // gives for a good reply is not dereferenced.
    ASSERT_TRUE(std::holds_alternative<ipc::ServerStatus>(reply.value)) << error_of(reply)->message;
    const auto& status = std::get<ipc::ServerStatus>(reply.value);
    EXPECT_EQ(status.url, w.peer.address());
    EXPECT_EQ(status.source, "file");
    EXPECT_EQ(status.kind, "ok");
    EXPECT_EQ(status.reachable, true);
    EXPECT_TRUE(status.latency_ms.has_value());
    EXPECT_EQ(read_file(w.f->data_dir() / "server.json"), "{\"url\":\"" + w.peer.address() + "\"}");
    // Set made this contact itself; no Check was called.
    EXPECT_EQ(w.f->state->server->contact_state(), server::ContactState::answered);
    auto last = w.records().back();
    EXPECT_EQ(last.status, "completed");
    EXPECT_EQ(last.error, std::nullopt);

    // A blank address removes the file and falls back to what the configuration has: nothing.
    auto cleared = w.f->call({ipc::ServerCall{ipc::ServerCall::Set{"  "}}}, kAdmin);
    ASSERT_TRUE(std::holds_alternative<ipc::ServerStatus>(cleared.value));
    EXPECT_EQ(std::get<ipc::ServerStatus>(cleared.value).kind, "not_configured");
    EXPECT_EQ(std::get<ipc::ServerStatus>(cleared.value).source, "none");
    EXPECT_FALSE(std::filesystem::exists(w.f->data_dir() / "server.json"));
}

// The server row of the about page goes through three states here: no address, an address not yet
// tried, and an address that answered. Asking for the page doesn't move it from the second to the
// third; the Check call does.
TEST(ServerCall, CheckIsNotRecordedAndFeedsTheAboutPage) {
    ServerWorld w;
    // Index 1 is the server's row, after the service's own. If the rows of the about page are
    // reordered, this lambda must follow.
    auto server_item = [&] {
        auto about = w.f->call({Call::About{}});
        EXPECT_TRUE(std::holds_alternative<ipc::AboutInfo>(about.value));
        return std::get<ipc::AboutInfo>(about.value).services.at(1);
    };
    {
        ScopedEnv env("VELDRIN_SERVER", nullptr);
        EXPECT_EQ(server_item(), (ipc::ServiceItem{"Servidor", "off", "No configurado"}));
        // Check needs no elevated caller, and a missing address is a normal status rather than an
        // error. std::get throws if the reply holds another type, which fails the test.
        auto none = std::get<ipc::ServerStatus>(w.f->call({ipc::ServerCall{ipc::ServerCall::Check{}}}).value);
        EXPECT_FALSE(none.configured);
        EXPECT_EQ(none.kind, "not_configured");
    }
    ScopedEnv env("VELDRIN_SERVER", w.peer.address().c_str());
    EXPECT_EQ(server_item(),
              (ipc::ServiceItem{"Servidor", "off", "Sin comprobar todavía (" + w.peer.address() + ")"}));
    auto status = std::get<ipc::ServerStatus>(w.f->call({ipc::ServerCall{ipc::ServerCall::Check{}}}).value);
    EXPECT_EQ(status.source, "env");
    EXPECT_EQ(status.kind, "ok");
    EXPECT_EQ(server_item(), (ipc::ServiceItem{"Servidor", "ok", "Responde (" + w.peer.address() + ")"}));
    // History is on in this fixture, so an empty list means that neither About nor Check writes to
    // it.
    EXPECT_TRUE(w.records().empty());
}

// The id is checked inside the service, by length and by character, before a request is built.
// That matters because the id becomes part of the path.
TEST(SupportCall, BadTicketIdsAnswerBadRequestWithoutAnyRequest) {
    ServerWorld w;
    ScopedEnv env("VELDRIN_SERVER", w.peer.address().c_str());
    using S = ipc::SupportCall;
    const std::string short_id(35, 'a');
    const std::string with_g = std::string(kTicket).replace(0, 1, "g");
    // In turn: 35 characters, 36 with a letter outside the hexadecimal digits, 35 + 2 = 37
    // characters, and none at all. Three different operations are used, so the check isn't tied to
    // one of them.
    const Call calls[] = {
        Call{S{S::Get{short_id}}},
        Call{S{S::Get{with_g}}},
        Call{S{S::Reply{short_id + "ab", "hola"}}},
        Call{S{S::Remote{"", true, true}}},
    };
    for (const auto& call : calls) {
        EXPECT_EQ(w.f->call(call), ipc::error_reply(ErrorCode::bad_request, "Identificador de ticket no válido."));
    }
    EXPECT_TRUE(w.peer.seen().empty());
    // An id of 36 dashes has the shape of one.
    auto dashes = w.f->call({S{S::Get{std::string(36, '-')}}});
    ASSERT_TRUE(std::holds_alternative<ipc::SupportReply>(dashes.value));
    // The check looks at the shape only, not at where the dashes stand, so this id goes out and
    // the peer answers it.
    EXPECT_EQ(w.peer.seen().size(), 1u);
}

// Ties each operation to its path, its exact body and the text of its history record. Reading
// operations leave no record.
TEST(SupportCall, EveryOperationReachesItsPathAndIsRecordedByItsRow) {
    ServerWorld w;
    ScopedEnv env("VELDRIN_SERVER", w.peer.address().c_str());
    using S = ipc::SupportCall;
    const std::string id = kTicket;
    struct Case {
        Call call;
        std::string path;
        std::string body;
        std::optional<std::string> action;  // none: not recorded
    };
    // The bodies are compared byte for byte: quotes and line breaks arrive escaped, accented
    // letters as they are, and the keys in this order. Remote has two rows because its record text
    // depends on `allow`.
    const Case cases[] = {
        {Call{S{S::List{}}}, "/v1/tickets/list", "{}", std::nullopt},
        {Call{S{S::Get{id}}}, "/v1/tickets/" + id + "/get", "{}", std::nullopt},
        {Call{S{S::Create{"Asunto \"x\"", "Línea 1\nLínea 2"}}}, "/v1/tickets/create",
         R"({"subject":"Asunto \"x\"","body":"Línea 1\nLínea 2"})", "Ticket de soporte creado"},
        {Call{S{S::Reply{id, "gracias"}}}, "/v1/tickets/" + id + "/reply", R"({"body":"gracias"})",
         "Respuesta enviada al soporte"},
        {Call{S{S::Remote{id, true, false}}}, "/v1/tickets/" + id + "/remote", R"({"allow":true,"control":false})",
         "Acceso remoto aceptado"},
        {Call{S{S::Remote{id, false, false}}}, "/v1/tickets/" + id + "/remote",
         R"({"allow":false,"control":false})", "Acceso remoto rechazado"},
    };
    for (const auto& c : cases) {
        // The history grows from row to row, so each row compares against the size just before its
        // own call.
        const auto before = w.records().size();
        auto reply = w.f->call(c.call);
        // The server's body comes back unchanged, together with the address that gave it.
        EXPECT_EQ(reply, (Reply{ipc::SupportReply{"{\"seen\":\"" + c.path + "\"}", w.peer.address()}})) << c.path;
        auto seen = w.peer.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().path, c.path);
        EXPECT_EQ(seen.back().body, c.body);
        auto recs = w.records();
        if (!c.action) {
            EXPECT_EQ(recs.size(), before) << c.path;
            continue;
        }
        ASSERT_EQ(recs.size(), before + 1) << c.path;
        EXPECT_EQ(recs.back().section, "support");
        EXPECT_EQ(recs.back().action, *c.action);
        EXPECT_EQ(recs.back().status, "completed");
        // The ticket id is not put in the record's target, even for operations that have one.
        EXPECT_EQ(recs.back().target, std::nullopt);
    }
}

TEST(SupportCall, TheServersOwnErrorPassesThroughAndFailsTheRecord) {
    ServerWorld w;
    using S = ipc::SupportCall;
    {
        ScopedEnv env("VELDRIN_SERVER", nullptr);
        // With no address the call fails without reaching the peer, but it still opens a record.
        // That is the first of the two counted at the end.
        auto unconfigured = w.f->call({S{S::Create{"a", "b"}}});
        ASSERT_TRUE(error_of(unconfigured));
        EXPECT_EQ(error_of(unconfigured)->code, "server_not_configured");
    }
    ScopedEnv env("VELDRIN_SERVER", w.peer.address().c_str());
    // The word in the text makes the peer answer 409.
    auto reply = w.f->call({S{S::Reply{kTicket, "¿cerrado?"}}});
    EXPECT_EQ(reply, (Reply{Reply::Error{"ticket_closed", "El ticket está cerrado."}}));
    auto last = w.records().back();
    EXPECT_EQ(last.action, "Respuesta enviada al soporte");
    EXPECT_EQ(last.status, "failed");
    EXPECT_EQ(last.error, "El ticket está cerrado.");
    EXPECT_EQ(w.records().size(), 2u);
    // A 409 still proves that the server can be reached, so a refused ticket must not count as a
    // failed contact.
    EXPECT_EQ(w.f->state->server->contact_state(), server::ContactState::answered);
}

using vd::test::LogCapture;

// Builds the state by hand because the key and the address must already be on disk, and the log
// already captured, when start-up code reads the key.
TEST(ServerConnectionAtStart, ADamagedKeyIsLoggedAndNeverReplaced) {
    World w;
    HttpsPeer peer(w.server_cert());
    serve(peer);
    peer.start();
    const auto data = w.dir.path() / "service-data";
    std::filesystem::create_directories(data);
    write_file(data / "device.key", "SECRETO-NO-ES-UNA-CLAVE");
    ASSERT_EQ(::chmod((data / "device.key").c_str(), 0600), 0);
    write_file(data / "server.json", "{\"url\":\"" + peer.address() + "\"}");
    std::filesystem::create_directories(w.dir.path() / "c");

    ServiceSetup setup;
    setup.data_dir = data;
    setup.drives = "C=" + (w.dir.path() / "c").string();
    setup.device_name = "equipo";
    setup.history = ServiceSetup::History::none;
    setup.server_agent.ca_file = w.ca_file;
    setup.authority = std::make_shared<vd::test::FakeAuthority>();
    // Must exist before the build, since the key is loaded and the failure logged in there.
    LogCapture log;
    auto state = build_service_state(std::move(setup));
    // A key that can't be read doesn't stop the service: the state and its server connection
    // exist, and the connection keeps the error for later calls.
    ASSERT_TRUE(state && state->server);
    ASSERT_TRUE(state->server->key_error());
    EXPECT_EQ(state->server->key_error()->code(), "device_key");
    const std::string lines = log.text();
    EXPECT_NE(lines.find("vd_service: no se pudo cargar la clave del dispositivo: " +
                         state->server->key_error()->message()),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("SECRETO"), std::string::npos) << "no key material in a log line";
    // The file must stay byte for byte as it was; writing a fresh key over it would destroy the
    // old one for good.
    EXPECT_EQ(read_file(data / "device.key"), "SECRETO-NO-ES-UNA-CLAVE");

    // The health check needs no key; a ticket is never sent unsigned.
    auto runtime = std::move(*async::Runtime::create());
    // Drives the handler directly, as the fixture's call() does, with a default client.
    auto ask = [&](Call call) { return runtime->block_on(state->handle(ipc::Request{1, std::move(call)}, {})); };
    auto status = ask({ipc::ServerCall{ipc::ServerCall::Check{}}});
    ASSERT_TRUE(std::holds_alternative<ipc::ServerStatus>(status.value));
    EXPECT_EQ(std::get<ipc::ServerStatus>(status.value).kind, "ok");
    auto ticket = ask({ipc::SupportCall{ipc::SupportCall::List{}}});
    ASSERT_TRUE(error_of(ticket));
    // The same code that key_error() gave at start now answers the ticket call.
    EXPECT_EQ(error_of(ticket)->code, "device_key");
    EXPECT_EQ(peer.seen().size(), 1u) << "only the health check went out";
    runtime->shutdown();
}

}  // namespace
}  // namespace vd::service
