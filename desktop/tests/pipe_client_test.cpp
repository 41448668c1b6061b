// The pipe client against a scripted peer on a private socket: retries while
// the pipe is busy, the frame limits, the texts of every failure, and whom it
// trusts.
#include "pipe_client.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "peer.hpp"
#include "vd/base/os_error.hpp"
#include "vd/test/scoped_env.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::desktop {
namespace {

using ipc::Call;
using ipc::Reply;
using test::frame_of;
using test::Peer;
using test::reply_frame;

// The members build on one another in this order: the folder, the socket path in it, then the
// environment setting that points the client there. No socket exists at that path until a test
// creates a server.
struct PipeClientTest : ::testing::Test {
    vd::test::TempDir dir{"vd-pipe"};
    std::filesystem::path socket = dir / "s.sock";
    vd::test::ScopedEnv endpoint_env{"VELDRIN_ENDPOINT", socket.c_str()};
};

// The smallest request; most tests care only about how the exchange goes, so any call would do.
Call ping() { return Call{Call::Ping{}}; }

TEST_F(PipeClientTest, FailureTextsOfTheExchange) {
    const std::string pong = ipc::response_text(1, Reply{Reply::Pong{}});
    // The length is little-endian: 01 00 10 00 is 0x00100001, one byte over the limit. The
    // explicit count of 4 is needed because the bytes contain zeros, where a plain C string would
    // end.
    const std::string big_length = std::string("\x01\x00\x10\x00", 4);  // 1,048,577
    struct Case {
        const char* what;
        std::string answer;
        std::string expected_error;  // empty: the call succeeds with pong
    };
    // Cuts are counted from the start of the frame: substr(0, 14) leaves the 4 length bytes and 10
    // of the body. An end inside the length reads as a closed connection, an end inside the body
    // as an early eof. The reply with id 7 shows that the client does not compare ids.
    const Case cases[] = {
        {"a whole response", frame_of(pong), ""},
        {"a line feed after the response", frame_of(pong + "\n"), ""},
        {"white space of every kind after it", frame_of(pong + " \t\r\n"), ""},
        {"another id than the request's", reply_frame(Reply{Reply::Pong{}}, 7), ""},
        {"nothing at all", "", "error de entrada/salida: el servicio cerró la conexión"},
        {"two bytes of the length", frame_of(pong).substr(0, 2), "error de entrada/salida: el servicio cerró la conexión"},
        {"ten bytes of the body", frame_of(pong).substr(0, 14), "error de entrada/salida: early eof"},
        {"a length above the limit", big_length, "mensaje demasiado grande (1048577 bytes)"},
        {"the error reply needs_admin", reply_frame(ipc::error_reply(ErrorCode::needs_admin, "Hace falta ser administrador.")),
         "needs_admin: Hace falta ser administrador."},
        {"the error reply service_not_elevated",
         reply_frame(Reply{Reply::Error{"service_not_elevated", "El servicio no es administrador."}}),
         "needs_admin: El servicio no es administrador."},
        {"the error reply not_found", reply_frame(ipc::error_reply(ErrorCode::not_found, "no se encontró")),
         "no se encontró"},
    };
    for (const auto& c : cases) {
        // Each case gets its own peer on the same path; the previous one is destroyed at the end
        // of its round, before the next one is made.
        Peer peer(socket, c.answer);
        ASSERT_TRUE(peer.listening());
        auto reply = call(ping());
        if (c.expected_error.empty()) {
            ASSERT_TRUE(reply) << c.what << ": " << reply.error();
            EXPECT_TRUE(std::holds_alternative<Reply::Pong>(reply->value)) << c.what;
        } else {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(reply.error(), c.expected_error) << c.what;
        }
    }
}

TEST_F(PipeClientTest, TextAfterTheResponseIsAFormatError) {
    // The " x" lies inside the frame and is counted in its length, so the read itself succeeds and
    // only parsing fails. White space in the same place is accepted above.
    Peer peer(socket, frame_of(ipc::response_text(1, Reply{Reply::Pong{}}) + " x"));
    auto reply = call(ping());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("error de formato: ")) << reply.error();
}

TEST_F(PipeClientTest, SendsIdOneAndTheCall) {
    Peer peer(socket, reply_frame(Reply{Reply::Pong{}}));
    ASSERT_TRUE(call(ping()));
    ASSERT_TRUE(call(ping()));
    // The peer keeps one body per connection, so two entries also prove that each call opens its
    // own connection.
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& body : requests) {
        auto request = ipc::read_request(body);
        ASSERT_TRUE(request) << body;
        EXPECT_EQ(request->id, 1u) << "every connection carries the first id";
        EXPECT_TRUE(std::holds_alternative<Call::Ping>(request->call.value));
    }
}

// A clean_run whose request text is `size` bytes long.
Call call_of_size(std::size_t size) {
    // Measures the request with an empty string in it, then fills that string with the missing
    // bytes. Each 'a' adds exactly one byte to the text. The size must not be below the empty
    // request's, or the unsigned subtraction wraps. Id 1 matches what the client sends, so the
    // lengths agree.
    std::string empty_body;
    ipc::write_request(ipc::Request{1, Call{Call::CleanRun{{""}}}}, empty_body);
    return Call{Call::CleanRun{{std::string(size - empty_body.size(), 'a')}}};
}

TEST_F(PipeClientTest, RequestFrameLimit) {
    Peer peer(socket, reply_frame(Reply{Reply::Pong{}}));
    ASSERT_TRUE(call(call_of_size(ipc::MAX_FRAME_LEN))) << "exactly the limit is sent";
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].size(), ipc::MAX_FRAME_LEN);

    // One byte more gives the 1,048,577 of the message. The refusal comes after connecting, so the
    // peer still sees a second connection.
    auto refused = call(call_of_size(ipc::MAX_FRAME_LEN + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "mensaje demasiado grande (1048577 bytes)");
    // The client returns without waiting for the peer, so the peer may record the empty connection
    // a moment later.
    ASSERT_TRUE(test::wait_until([&] { return peer.requests().size() == 2; }));
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.requests()[1], "") << "nothing of the oversized request reached the pipe";
}

TEST_F(PipeClientTest, ResponseOfExactlyTheLimitIsRead) {
    // A pong padded with white space up to the limit.
    std::string body = ipc::response_text(1, Reply{Reply::Pong{}});
    // The padding counts toward the frame length, so this is the largest response the client must
    // take.
    body.resize(ipc::MAX_FRAME_LEN, ' ');
    Peer peer(socket, frame_of(body));
    EXPECT_TRUE(call(ping()));
}

TEST_F(PipeClientTest, BusyPipeIsRetriedFiftyTimes) {
    Peer peer(socket, reply_frame(Reply{Reply::Pong{}}));
    // The counts sit on both sides of the limit: with 50 busy answers the 51st attempt connects,
    // with 51 every attempt is used up.
    for (int busy : {0, 1, 50, 51}) {
        int attempts = 0;
        PipeOptions options;
        options.connect = [&](const std::string& path) -> vd::Result<unique_fd, int> {
            // The attempt is counted whether or not it fails. With busy = 1 the first compares 0 <
            // 1 and fails, the second compares 1 < 1 and connects, leaving attempts at 2.
            if (attempts++ < busy) return vd::fail(EAGAIN);
            return connect_socket(path);
        };
        auto reply = call(ping(), options);
        if (busy <= 50) {
            EXPECT_TRUE(reply) << busy << " busy attempts";
            EXPECT_EQ(attempts, busy + 1);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), "error de entrada/salida: " + vd::os_error_text(EAGAIN));
            EXPECT_EQ(attempts, 51) << "at most 51 attempts";
        }
    }
}

// A real socket whose queue of waiting connections is full reports busy.
TEST_F(PipeClientTest, RealBusySocket) {
    // A paused peer listens but takes no connection, so the kernel's queue stays full until
    // resume().
    Peer peer(socket, reply_frame(Reply{Reply::Pong{}}), /*backlog=*/0, /*paused=*/true);
    ASSERT_TRUE(peer.listening());
    std::vector<unique_fd> queued;
    // The fillers stop at the first EAGAIN; 64 is only a ceiling that keeps the loop finite.
    for (int i = 0; i < 64; ++i) {
        auto filler = connect_socket(socket.string());
        if (!filler) {
            ASSERT_EQ(filler.error(), EAGAIN);
            break;
        }
        queued.push_back(std::move(*filler));
    }
    // Without a waiting connection the later wait for the peer would be satisfied at once and
    // prove nothing.
    ASSERT_FALSE(queued.empty());

    int busy = 0;
    PipeOptions options;
    // Goes through the real connect and only counts, so the 51 below are busy answers from the
    // kernel: one first attempt and 50 retries.
    options.connect = [&](const std::string& path) {
        auto r = connect_socket(path);
        if (!r && r.error() == EAGAIN) ++busy;
        return r;
    };
    auto refused = call(ping(), options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "error de entrada/salida: " + vd::os_error_text(EAGAIN));
    EXPECT_EQ(busy, 51);

    // Freed after the third busy attempt, the same call goes through.
    busy = 0;
    options.connect = [&](const std::string& path) {
        auto r = connect_socket(path);
        // The order of the conditions matters: busy grows only on EAGAIN, and the branch runs
        // once, at the third. That attempt still returns its failure, so the fourth is the one
        // that connects and busy stays at 3.
        if (!r && r.error() == EAGAIN && ++busy == 3) {
            // Taken before clear(), which would leave a count of zero to wait for.
            const int waiting = static_cast<int>(queued.size());
            queued.clear();
            peer.resume();
            // The queue has room once the peer has taken the waiting connections.
            EXPECT_TRUE(test::wait_until([&] { return peer.connections() >= waiting; }));
        }
        return r;
    };
    auto answered = call(ping(), options);
    EXPECT_TRUE(answered) << answered.error();
    EXPECT_EQ(busy, 3);
}

TEST_F(PipeClientTest, EndpointSetting) {
    {
        vd::test::ScopedEnv unset("VELDRIN_ENDPOINT", nullptr);
        EXPECT_EQ(endpoint(), R"(\\.\pipe\veldrin-service)");
    }
    {
        vd::test::ScopedEnv empty("VELDRIN_ENDPOINT", "");
        // A variable that is set but empty is used as it is; only an unset one gives the default
        // pipe name.
        EXPECT_EQ(endpoint(), "");
        auto reply = call(ping());
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with("error de entrada/salida: ")) << reply.error();
    }
    // The fixture's path applies again, and this test has put no socket there, hence ENOENT.
    auto missing = call(ping());
    ASSERT_FALSE(missing) << "no service listens";
    EXPECT_EQ(missing.error(), "error de entrada/salida: " + vd::os_error_text(ENOENT));
}

TEST_F(PipeClientTest, CallDoneTakesOnlyDone) {
    Peer peer(socket, reply_frame(Reply{Reply::Done{}}));
    EXPECT_TRUE(call_done(ping()));
    // Pong is a valid reply and the exchange itself succeeds; call_done turns it into an error
    // that names the kind received.
    peer.set_answer(reply_frame(Reply{Reply::Pong{}}));
    auto pong = call_done(ping());
    ASSERT_FALSE(pong);
    EXPECT_EQ(pong.error(), "respuesta inesperada del servicio: Pong");
}

// A server run by another user than root: its peer credentials are those of
// listen(), so it drops to nobody before listening.
TEST_F(PipeClientTest, RefusesAServerThatIsNeitherRootNorOurChild) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero is not copied; it comes from the zeroed struct.
    std::memcpy(addr.sun_path, socket.c_str(), socket.string().size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The child writes one byte once it listens, so the parent does not connect too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener.get(), 4) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) {
            int conn = ::accept(listener.get(), nullptr, nullptr);
            if (conn < 0) ::_exit(0);
            const std::string answer = reply_frame(Reply{Reply::Pong{}});
            (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(conn);
        }
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    auto reply = call(ping());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("error de entrada/salida: el canal del servicio lo atiende un proceso que "
                                          "no es de confianza"))
        << reply.error();

    // The same server is trusted once it is the service we started ourselves.
    set_portable_service_pid(child);
    // Registering the pid is not enough: the server still runs as another user, so the call must
    // fail here too.
    auto trusted = call(ping());
    // The pid is shared by the whole process, so it is cleared before the check and does not reach
    // later tests.
    set_portable_service_pid(0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(trusted) << "a child of another user is still refused";
}

}  // namespace
}  // namespace vd::desktop
