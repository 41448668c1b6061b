/*
 * Checks how an endpoint name becomes a socket path, and what a client does with no server, with a
 * running one and with a request over the frame limit. The connection test uses one socket path in
 * two phases, first with nothing listening and then with a server started on it, so its steps
 * depend on their order.
 */
#include "vd/ipc/client.hpp"

#include "transport_fixture.hpp"
#include "vd/ipc/frame.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using vd::ipc::Client;
using vd::ipc::endpoint_socket_path;

TEST(EndpointSocketPath, MapsPipeNamesAndRefusesEscapes) {
    struct Case {
        std::string name;
        std::optional<std::string> path;
    };
    // The explicit length of 8 in the last case keeps the embedded NUL byte; built from the
    // literal alone, the name would be just /tmp/a.
    const std::vector<Case> cases = {
        {R"(\\.\pipe\veldrin-service)", "/run/veldrin/veldrin-service"},
        {R"(\\.\pipe\otro.nombre)", "/run/veldrin/otro.nombre"},
        {"/tmp/x/veldrin.sock", "/tmp/x/veldrin.sock"},
        {"", std::nullopt},
        {R"(\\.\pipe\)", std::nullopt},
        {R"(\\.\pipe\..)", std::nullopt},
        {R"(\\.\pipe\../../etc/evil)", std::nullopt},
        {"relative.sock", std::nullopt},
        {std::string("/tmp/a\0b", 8), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = endpoint_socket_path(c.name);
        // Stops on a mismatch, because the lines below read either the path or the error and only
        // one of them exists.
        ASSERT_EQ(got.has_value(), c.path.has_value());
        if (c.path) EXPECT_EQ(*got, *c.path);
        else EXPECT_EQ(got.error().kind, vd::ipc::IpcError::Kind::Io);
    }
}

TEST(Client, FailsAtOnceWithoutAServerAndReportsAClosedConnection) {
    vd::ipc::testing::TempDir dir;
    const auto endpoint = (dir.path() / "none.sock").string();
    // Far sooner than the wait for a busy server: a missing one is not retried.
    auto start = std::chrono::steady_clock::now();
    // The wait allowed here is twice the 60 seconds checked below, so a client that used it up
    // would fail on time as well.
    auto none = Client::connect(endpoint, std::chrono::seconds(120));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, vd::ipc::IpcError::Kind::Io);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    vd::ipc::testing::RunningServer server(endpoint);
    ASSERT_TRUE(server.wait_listening());
    auto c = Client::connect(endpoint);
    ASSERT_TRUE(c.has_value());
    // An oversized request never leaves the client.
    auto big = c->send(std::string(vd::ipc::MAX_FRAME_LEN + 1, ' '));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), vd::ipc::IpcError::message_too_large(vd::ipc::MAX_FRAME_LEN + 1));
    // The same connection still answers after the refused send, which shows that no part of the
    // oversized frame reached the stream.
    auto ok = c->call(R"({"id":1,"call":{"method":"ping"}})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(c->server_uid(), std::optional<uint32_t>(::getuid()));
    server.stop();
    ASSERT_TRUE(server.result(std::chrono::seconds(5)).has_value());
    // The server has ended; the connection's task is dropped with the runtime below.
}
