/*
 * Exercises a Unix-socket request server end to end: framing, refusals, connection bounds,
 * shutdown and the identity of the peer. Most tests start a RunningServer on the fixture's
 * endpoint, wait until it listens, send requests through Client and compare the reply texts
 * exactly, often together with the captured log. The server works concurrently with the test, so
 * effects that bring no reply are polled for with a deadline. Tests that need a second user fork a
 * child that switches to uid 65534, which works only when the suite itself runs as root. The last
 * two tests leave the server out and ask client_info directly about a socket's peer.
 */
#include "vd/ipc/server.hpp"

#include "transport_fixture.hpp"
#include "vd/ipc/frame.hpp"
#include "vd/platform/processes.hpp"
#include "vd/test/pidfd.hpp"

#include <asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using vd::ipc::Client;
using vd::ipc::testing::LogCapture;
using vd::ipc::testing::RunningServer;
using vd::ipc::testing::TempDir;

namespace {

// Low byte first whatever the host's own order, as the length field of a frame expects. 2'000'000
// is 0x1E8480 and gives 80 84 1e 00; 33 gives 21 00 00 00.
std::string le32(std::uint32_t n) {
    return {char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24 & 0xff)};
}

// Compares the whole reply text, so an error reply or another id counts as a failure just as a
// closed connection does. Tests of refused connections rely on that false.
bool pings(Client& c) {
    auto r = c.call(R"({"id":1,"call":{"method":"ping"}})");
    return r.has_value() && *r == R"({"id":1,"reply":{"type":"pong"}})";
}

// From a child running as `uid`, opens `count` connections one after another,
// holding each, and pings on each: 'o' for an answer, 'x' for a closed
// connection. The test process has threads, so the child makes system calls only.
std::string ping_as(uid_t uid, const std::string& endpoint, int count) {
    // Zeroed first, and the copy below stops one byte short of the array, so the path is
    // terminated even when the endpoint is cut.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, endpoint.data(), std::min(endpoint.size(), sizeof addr.sun_path - 1));
    // Built before the fork because building a string allocates: in the child another thread's
    // heap lock could stay held for ever. The 33 is the byte length of the JSON that follows and
    // must change with it.
    const std::string request = le32(33) + R"({"id":1,"call":{"method":"ping"}})";
    // Four length bytes and the 32 bytes of the pong reply. Only the count is compared in the
    // child, so a reply of another kind that is at least this long would also read as 'o'.
    constexpr std::size_t answer_len = 4 + 32;  // {"id":1,"reply":{"type":"pong"}}
    int out[2];
    if (::pipe(out) != 0) return "pipe";
    const pid_t child = ::fork();
    if (child < 0) return "fork";
    if (child == 0) {
        ::close(out[0]);
        // Groups go first: once the user ids are dropped the process may no longer change its
        // group ids. Exit code 2 reaches the caller as "child status 512", since the code sits in
        // the second byte of the wait status.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        char results[64];
        for (int i = 0; i < count && i < 64; ++i) {
            // Set before any step that can fail, so each continue below leaves a refusal recorded.
            results[i] = 'x';
            // Never closed inside the loop: the connections have to be open together to count
            // against the server's bounds.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // held until the exit
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) continue;
            // A server that refuses may have closed its end already. MSG_NOSIGNAL turns that into
            // an error return; a SIGPIPE would kill the child before it reports.
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                continue;
            char answer[answer_len];
            std::size_t got = 0;
            // A stream may hand over the answer in pieces, so reading goes on until all 36 bytes
            // are there. End of stream (0) or an error (-1) stops it early and the mark stays 'x'.
            ssize_t n = 0;
            while (got < answer_len && (n = ::read(fd, answer + got, answer_len - got)) > 0) got += n;
            if (got == answer_len) results[i] = 'o';
        }
        if (::write(out[1], results, count) != count) ::_exit(3);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string results(count, '\0');
    // The parent has closed its own write end above, so a child that dies without writing ends
    // this read with 0 instead of blocking it.
    std::size_t got = 0;
    ssize_t n = 0;
    while (got < results.size() && (n = ::read(out[0], results.data() + got, results.size() - got)) > 0) got += n;
    results.resize(got);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that failed is reported as text that no expected pattern of 'o' and 'x' can equal,
    // so the caller's comparison fails and shows the status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child status {}", status);
    return results;
}

// Gives each test a directory, a socket path and a log capture of its own. A RunningServer is a
// local of the test body, so it is destroyed before these members.
class ServerTest : public ::testing::Test {
protected:
    // Declared before endpoint, whose initialiser reads it; members are initialised in declaration
    // order.
    vd::test::TempDir dir;
    std::string endpoint = (dir.path() / "pipe.sock").string();
    LogCapture log;

    // Takes a fresh copy of the log at each call, so polling loops can call it again and see lines
    // that have arrived since. ERROR lines count too, so an empty result means neither level was
    // logged.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (auto& l : log.lines())
            if (l.find("WARN") != std::string::npos || l.find("ERROR") != std::string::npos) out.push_back(l);
        return out;
    }
};

}  // namespace

TEST_F(ServerTest, AnswersEachRequestOnAConnectionInTurn) {
    RunningServer server(endpoint);
    ASSERT_TRUE(server.wait_listening());
    auto client = Client::connect(endpoint);
    ASSERT_TRUE(client.has_value());
    struct Case {
        std::string body;
        std::string response;
    };
    // All cases go over one connection, which shows that a bad request does not end it. A body
    // that fails to decode is answered with id 0 even where its id was legible, as with 7 and 9.
    // Whitespace after the object is accepted, but a second value is not: the first object takes
    // 33 columns, the space is 34, and the error falls on 35. The last id is the largest u64 and
    // has to come back digit for digit.
    const std::vector<Case> cases = {
        {R"({"id":1,"call":{"method":"ping"}})", R"({"id":1,"reply":{"type":"pong"}})"},
        {"", R"({"id":0,"reply":{"type":"error","code":"bad_request","message":"EOF while parsing a value at line 1 column 0"}})"},
        {R"({"id":7,"call":{"method":"ping"}} {})",
         R"({"id":0,"reply":{"type":"error","code":"bad_request","message":"trailing characters at line 1 column 35"}})"},
        {"{\"id\":8,\"call\":{\"method\":\"ping\"}} \r\n\t ", R"({"id":8,"reply":{"type":"pong"}})"},
        {R"({"id":9})", R"({"id":0,"reply":{"type":"error","code":"bad_request","message":"missing field `call` at line 1 column 8"}})"},
        {R"({"id":18446744073709551615,"call":{"method":"clean_scan"}})",
         R"({"id":18446744073709551615,"reply":{"type":"error","code":"internal","message":"esta función no está disponible todavía"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = client->call(c.body);
        ASSERT_TRUE(reply.has_value()) << vd::ipc::ipc_error_display(reply.error());
        EXPECT_EQ(*reply, c.response);
    }
    // Assigning over the client destroys the old one and so closes its socket between two
    // requests. The short sleep gives the server time to log something before the log is checked
    // for silence.
    client = Client::connect(endpoint);  // closing the first connection
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(warnings().empty()) << "a client that closes between requests logs nothing";
    EXPECT_TRUE(log.contains("vd_service: Veldrin service 0.1.0 escuchando en " + endpoint));
}

TEST_F(ServerTest, AHugeBadRequestIsStillAnswered) {
    RunningServer server(endpoint);
    ASSERT_TRUE(server.wait_listening());
    auto client = Client::connect(endpoint);
    ASSERT_TRUE(client.has_value());
    // An escaped quote is escaped again inside the message, so quoting this
    // string whole would need a 2 MB reply.
    std::string body = R"({"id":")";
    // Each round adds two bytes, a backslash and a quote. With the 7 bytes before them, the
    // closing quote of the string is at column 7 + 800000 + 1 = 800008, the column the error
    // names.
    for (int i = 0; i < 400'000; ++i) body += R"(\")";
    body += R"("})";
    auto reply = client->call(body);
    ASSERT_TRUE(reply.has_value()) << vd::ipc::ipc_error_display(reply.error());
    EXPECT_TRUE(reply->starts_with(R"({"id":0,"reply":{"type":"error","code":"bad_request","message":"invalid type: string \")"))
        << reply->substr(0, 200);
    EXPECT_TRUE(reply->ends_with(R"(…, expected u64 at line 1 column 800008"}})")) << reply->substr(reply->size() - 100);
    EXPECT_LT(reply->size(), 10'000u);
    // A further ping shows that the connection and its framing are still in step after the large
    // exchange.
    auto next = client->call(R"({"id":2,"call":{"method":"ping"}})");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, R"({"id":2,"reply":{"type":"pong"}})");
}

TEST_F(ServerTest, TransportErrorsEndOnlyTheirConnection) {
    RunningServer server(endpoint);
    ASSERT_TRUE(server.wait_listening());
    // Opened before the faulty connections and used after them, to show that their errors do not
    // reach a neighbour.
    auto bystander = Client::connect(endpoint);
    ASSERT_TRUE(bystander.has_value());

    {   // a frame that announces 2,000,000 bytes: no reply, the connection ends
        auto c = Client::connect(endpoint);
        ASSERT_TRUE(c.has_value());
        ASSERT_EQ(::send(c->fd(), le32(2'000'000).data(), 4, MSG_NOSIGNAL), 4);
        auto r = c->receive();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(vd::ipc::ipc_error_display(r.error()), "error de entrada/salida: el servicio cerró la conexión");
    }
    {   // the stream ends inside a body
        auto c = Client::connect(endpoint);
        ASSERT_TRUE(c.has_value());
        // Announces 10 bytes but carries 4, so 8 bytes go out in all and the server meets the end
        // of the stream while it waits for the other 6.
        std::string partial = le32(10) + "abcd";
        ASSERT_EQ(::send(c->fd(), partial.data(), partial.size(), MSG_NOSIGNAL), 8);
    }
    {   // the stream ends inside a length field: quiet
        auto c = Client::connect(endpoint);
        ASSERT_EQ(::send(c->fd(), "\x01\x00", 2, MSG_NOSIGNAL), 2);
    }
    {   // the client leaves before its answer is written
        auto c = Client::connect(endpoint);
        ASSERT_TRUE(c->send(R"({"id":3,"call":{"method":"status"}})").has_value());
    }
    // The status request is held back until here, after its client has gone out of scope and
    // closed. Releasing it earlier could let the answer be written while the client was still
    // there, and the third warning would not come.
    server.handler().release_status();
    auto reply = bystander->call(R"({"id":2,"call":{"method":"ping"}})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, R"({"id":2,"reply":{"type":"pong"}})");

    // Four connections ended badly but only three lines are due, since the one cut inside its
    // length field is quiet. The loop stops at three or at the deadline, and the exact count is
    // asserted afterwards.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (warnings().size() < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    auto w = warnings();
    ASSERT_EQ(w.size(), 3u) << fmt::format("{}", fmt::join(w, "\n"));
    // Each connection is served on a worker of its own, so the lines come in any order.
    const std::string prefix = "vd_ipc::server::transport: conexión cerrada con error: ";
    std::multiset<std::string> texts;
    for (const auto& line : w) {
        const auto at = line.find(prefix);
        ASSERT_NE(at, std::string::npos) << line;
        std::string text = line.substr(at + prefix.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        texts.insert(std::move(text));
    }
    EXPECT_EQ(texts.count("mensaje demasiado grande (2000000 bytes)"), 1u);
    EXPECT_EQ(texts.count("error de entrada/salida: early eof"), 1u);
    // Erasing by value removes the two fixed texts and leaves the failed write. Only its prefix is
    // checked, because the system's wording depends on how the closed peer is noticed.
    texts.erase("mensaje demasiado grande (2000000 bytes)");
    texts.erase("error de entrada/salida: early eof");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts.begin()->starts_with("error de entrada/salida: ")) << *texts.begin();
}

TEST_F(ServerTest, SocketIsOpenToEveryLocalUserAndRemovedAtStop) {
    {
        // Both start with the value that fails the test, so a callback that never runs cannot pass
        // unnoticed.
        bool ran = false, socket_existed = true;
        RunningServer server(endpoint, [&] {
            ran = true;
            // symlink_status looks at the path itself without following a link, so even a dangling
            // link would count as existing.
            socket_existed = std::filesystem::exists(std::filesystem::symlink_status(endpoint));
        });
        ASSERT_TRUE(server.wait_listening());
        EXPECT_TRUE(ran);
        EXPECT_FALSE(socket_existed) << "the background work starts before the socket exists";
        struct stat st{};
        ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        server.stop();
        // Two layers: the outer optional is empty if the server has not ended within the time, and
        // the inner result says whether it ended with an error.
        auto result = server.result(5s);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(endpoint)));
}

TEST_F(ServerTest, FirstInstanceRule) {
    {   // a socket left behind by a dead server is replaced
        // Closing a bound Unix socket does not remove its file. At the end of this block the path
        // is left with nobody listening behind it, the state after a server died.
        vd::unique_fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, endpoint.c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    RunningServer first(endpoint);
    ASSERT_TRUE(first.wait_listening());

    bool second_started_background = false;
    // Uses the same endpoint while the first server is listening, so it has to fail rather than
    // replace a socket that is in use.
    RunningServer second(endpoint, [&] { second_started_background = true; });
    auto result = second.result(2s);
    ASSERT_TRUE(result.has_value()) << "a second server fails at once";
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, vd::ipc::IpcError::Kind::Io);
    EXPECT_TRUE(second_started_background) << "the background work runs even when the socket cannot be made";
    EXPECT_TRUE(Client::connect(endpoint).has_value()) << "the first server is untouched";

    const std::string not_a_socket = (dir.path() / "file").string();
    { std::ofstream(not_a_socket) << "keep"; }
    RunningServer third(not_a_socket);
    auto third_result = third.result(2s);
    ASSERT_TRUE(third_result.has_value());
    EXPECT_FALSE(third_result->has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(not_a_socket)) << "never removes what is not a socket";
}

TEST_F(ServerTest, EachConnectionSeesItsOwnElevation) {
    // The unprivileged client is forked before any thread exists.
    ::chmod(dir.path().c_str(), 0755);
    // Through go the parent tells the child that the server is listening; through answer the child
    // sends back its last reply. The child has to wait because it is forked before the server
    // exists.
    int go[2], answer[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(answer), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        if (::read(go[0], &byte, 1) != 1) ::_exit(3);
        auto c = Client::connect(endpoint);
        if (!c) ::_exit(4);
        std::string last;
        // Asks twice on one connection and reports only the second reply, so the identity must
        // still hold after the first request.
        for (int i = 0; i < 2; ++i) {
            auto r = c->call(R"({"id":1,"call":{"method":"about"}})");
            if (!r) ::_exit(5);
            last = *r;
        }
        if (::write(answer[1], last.data(), last.size()) < 0) ::_exit(6);
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(answer[1]);

    RunningServer server(endpoint);
    ASSERT_TRUE(server.wait_listening());
    auto root = Client::connect(endpoint);
    ASSERT_TRUE(root.has_value());
    ASSERT_TRUE(root->call(R"({"id":1,"call":{"method":"ping"}})").has_value());
    // Sent only after root's own connection has been served, so both users are connected when the
    // child asks.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    std::string from_child(512, '\0');
    // The parent's copy of the write end is closed, so a child that exits early gives 0 here and
    // an empty string, not a hang. Its exit code then names the step that failed.
    auto n = ::read(answer[0], from_child.data(), from_child.size());
    from_child.resize(n > 0 ? n : 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(go[1]);
    ::close(answer[0]);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(from_child, R"({"id":1,"reply":{"type":"error","code":"internal","message":"uid=65534 elevated=false"}})");
    // Asked after the other user's requests on a connection opened before them: the identity
    // belongs to the connection and not to whoever was served last.
    auto mine = root->call(R"({"id":2,"call":{"method":"about"}})");
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(*mine, R"({"id":2,"reply":{"type":"error","code":"internal","message":"uid=0 elevated=true"}})");
}

TEST_F(ServerTest, AReplyTooLargeForAFrameIsAnsweredWithAnError) {
    RunningServer server(endpoint);
    ASSERT_TRUE(server.wait_listening());
    auto client = Client::connect(endpoint);
    ASSERT_TRUE(client.has_value());
    auto reply = client->call(R"({"id":5,"call":{"method":"startup_list"}})");
    ASSERT_TRUE(reply.has_value()) << vd::ipc::ipc_error_display(reply.error());
    EXPECT_EQ(*reply, R"({"id":5,"reply":{"type":"error","code":"internal","message":"La respuesta es demasiado grande para enviarla."}})");
    EXPECT_TRUE(pings(*client)) << "the connection goes on";
    auto w = warnings();
    // Exactly one line: the oversized reply is logged once, and the ping after it adds nothing.
    ASSERT_EQ(w.size(), 1u) << fmt::format("{}", fmt::join(w, "\n"));
    EXPECT_NE(w[0].find("vd_ipc::server::transport: la respuesta (1048640 bytes) no cabe en un mensaje; se responde con un error"),
              std::string::npos) << w[0];
}

TEST_F(ServerTest, AReplyWhoseListOverrunsTheFrameIsCutToFit) {
    RunningServer server(endpoint);
    ASSERT_TRUE(server.wait_listening());
    auto client = Client::connect(endpoint);
    ASSERT_TRUE(client.has_value());
    auto text = client->call(R"({"id":6,"call":{"method":"advanced_state"}})");
    ASSERT_TRUE(text.has_value()) << vd::ipc::ipc_error_display(text.error());
    EXPECT_LE(text->size(), vd::ipc::MAX_FRAME_LEN);
    auto response = vd::ipc::read_response(*text);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->id, 6u);
    const auto whole = vd::ipc::testing::TestHandler::long_power_plan_list();
    const auto& cut = std::get<vd::ipc::AdvancedState>(response->reply.value);
    ASSERT_FALSE(cut.power_plans.empty());
    // Strictly shorter, yet not empty, and equal to the start of the full list: entries are
    // dropped from the end only, and the other field is left as it was. Unlike the oversized reply
    // above, this cut logs no warning.
    ASSERT_LT(cut.power_plans.size(), whole.power_plans.size());
    EXPECT_TRUE(std::equal(cut.power_plans.begin(), cut.power_plans.end(), whole.power_plans.begin()));
    EXPECT_EQ(cut.hiberfil_bytes, whole.hiberfil_bytes);
    EXPECT_TRUE(pings(*client));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ServerTest, ConnectionsBeyondTheBoundsAreClosedAtOnce) {
    ::chmod(dir.path().c_str(), 0755);
    // Bounds small enough to reach both: uid 0 fills its 3 places, which leaves 2 of the 5 for
    // anyone else.
    RunningServer server(endpoint, {}, {.max_connections_per_uid = 3, .max_connections = 5});
    ASSERT_TRUE(server.wait_listening());
    std::vector<Client> held;
    for (int i = 0; i < 3; ++i) {
        auto c = Client::connect(endpoint);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(pings(*c)) << i;
        held.push_back(std::move(*c));
    }
    {
        auto over = Client::connect(endpoint);
        ASSERT_TRUE(over.has_value()) << "the listening queue takes it";
        EXPECT_FALSE(pings(*over));
        EXPECT_TRUE(log.contains("vd_ipc::server::transport: conexión rechazada: el usuario 0 ya tiene 3 conexiones abiertas"));
    }
    // Another user still gets in, until the service's own bound is reached.
    EXPECT_EQ(ping_as(65534, endpoint, 3), "oox");
    EXPECT_TRUE(log.contains("vd_ipc::server::transport: conexión rechazada: el servicio ya tiene 5 conexiones abiertas"));
    for (auto& c : held) EXPECT_TRUE(pings(c)) << "held connections are served on";

    // A place given back is taken again, once the server has seen the close.
    held.pop_back();
    bool served = false;
    // The server notices the close in its own time, so early attempts may still be refused. Each
    // failed attempt closes its client at the end of the round, and the first one served is kept.
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         !served && std::chrono::steady_clock::now() < give_up;) {
        auto c = Client::connect(endpoint);
        served = c.has_value() && pings(*c);
        if (served) held.push_back(std::move(*c));
    }
    EXPECT_TRUE(served);
}

TEST_F(ServerTest, ShutdownDuringARequestDoesNotWaitForIt) {
    RunningServer server(endpoint);
    ASSERT_TRUE(server.wait_listening());
    auto c = Client::connect(endpoint);
    ASSERT_TRUE(c->send(R"({"id":4,"call":{"method":"process_list"}})").has_value());
    while (server.handler().calls == 0) std::this_thread::sleep_for(1ms);
    // Stopped only once the handler has counted the call, so the request is certainly under way
    // and not still in the socket.
    server.stop();
    // The request never ends, so a server that waited for it would not end either.
    auto result = server.result(60s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_FALSE(Client::connect(endpoint).has_value()) << "no longer listening";
}

TEST_F(ServerTest, ARaisedSignalEndsTheServerRightAfterItStarts) {
    vd::async::ShutdownSignal signal;
    // Subscribed before the raise, and the raise comes before serve_pipe runs: the server has to
    // notice a signal that is already set. If it waited for a new one, block_on would not return.
    auto rx = signal.subscribe();
    signal.raise();
    auto rt = std::move(vd::async::Runtime::create({.worker_threads = 2})).value();
    auto handler = std::make_shared<vd::ipc::testing::TestHandler>();
    auto result = rt->block_on(vd::ipc::serve_pipe(handler, endpoint, rx));
    EXPECT_TRUE(result.has_value());
}

TEST(ClientInfo, NamesThePeerProcessAsTheKernelSeesIt) {
    asio::io_context io;
    vd::ipc::Socket ours(io), theirs(io);
    // Both ends are created by this process, so the peer's credentials must be the test's own pid,
    // uid and gid.
    asio::local::connect_pair(ours, theirs);
    const auto info = vd::ipc::client_info(ours);
    EXPECT_EQ(info.pid, ::getpid());
    EXPECT_EQ(info.uid, ::getuid());
    EXPECT_EQ(info.gid, ::getgid());
    EXPECT_EQ(info.elevated, ::getuid() == 0);
    const auto ticks = vd::platform::process_start_ticks(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(ticks.has_value());
    EXPECT_EQ(info.start_ticks, *ticks);
    ASSERT_TRUE(info.pidfd) << "SO_PEERPIDFD on this kernel";
    EXPECT_EQ(vd::test::pid_of_pidfd(info.pidfd->get()), ::getpid());
}

TEST_F(ServerTest, APeerGoneBeforeTheAcceptHasNoStartTime) {
    // Its pid may already name another process: nothing may be said for it.
    vd::unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir.path() / "peer.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a listening queue the kernel completes a connect before anyone accepts it, so the child
    // can connect and exit while its connection is still waiting.
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
    }
    // Ended but not reaped: its /proc entry still reads as a process.
    siginfo_t ended{};
    // WNOWAIT waits for the exit but leaves the child a zombie. The pid therefore cannot be given
    // to another process while client_info looks at it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    asio::io_context io;
    vd::ipc::Socket accepted(io, asio::local::stream_protocol(), ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto info = vd::ipc::client_info(accepted);
    EXPECT_EQ(info.pid, child);
    // The pid is still reported, as it was recorded when the child connected, but 0 stands for a
    // start time that is not known. Reading /proc alone would have found the zombie and given its
    // ticks.
    EXPECT_EQ(info.start_ticks, 0u);
    int status = 0;
    // Reaps the child only now, after the checks that need its /proc entry, and confirms that its
    // connect succeeded.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
