/*
 * Drives the frame reader and writer over a connected pair of local sockets, with the test
 * handling the raw bytes at the far end. A frame is a four-byte little-endian length followed by
 * the body. Where bytes are fed in, a thread writes them while the read runs as a task on the
 * pair's io_context; the thread is joined before the results are checked. The remaining tests
 * cover buffer growth and the error texts.
 */
#include "vd/ipc/frame.hpp"

#include "transport_fixture.hpp"

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

#include <malloc.h>
#include <sys/socket.h>

#include <thread>

using vd::ipc::IpcError;
using vd::ipc::MAX_FRAME_LEN;
using vd::ipc::testing::run_task;

namespace {

// Lowest byte first and always four characters, zeros included: 1048577 is 0x100001 and gives 01
// 00 10 00.
std::string le32(std::uint32_t n) {
    return {char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24 & 0xff)};
}

struct Pair {
    // Declared before the sockets because they are built on it, and so destroyed after them.
    asio::io_context io;
    asio::local::stream_protocol::socket ours{io}, theirs{io};
    Pair() { asio::local::connect_pair(ours, theirs); }

    // Sends raw bytes from the other end (on a thread, so big ones do not
    // block the reader), then closes that end for writing.
    std::thread feed(std::string bytes, bool close_after = true) {
        // The thread uses this pair, so the pair must outlive it. Join it before any ASSERT that
        // can return early, since destroying a joinable thread terminates the program.
        return std::thread([this, bytes = std::move(bytes), close_after] {
            asio::write(theirs, asio::buffer(bytes));
            if (close_after) theirs.shutdown(asio::socket_base::shutdown_send);
        });
    }
    std::size_t pending_for_theirs() {
        // Without blocking, the loop ends with an error once nothing more is waiting, and the
        // total is what has arrived so far. Call it only after the write has finished.
        theirs.non_blocking(true);
        std::size_t total = 0;
        std::array<char, 65536> buf;
        for (;;) {
            std::error_code ec;
            auto n = theirs.read_some(asio::buffer(buf), ec);
            if (ec) return total;
            total += n;
        }
    }
};

}  // namespace

TEST(ReadFrame, Cases) {
    struct Case {
        const char* name;
        std::string bytes;
        // Exactly one of these holds.
        std::optional<std::string> body;  // a frame
        std::optional<std::string> error;  // an IpcError's text
    };
    const std::string mib(MAX_FRAME_LEN, 'x');
    // A case with neither body nor error expects success without a frame. That is how a stream
    // ending before the four length bytes are complete reads, even after three of them; one ending
    // inside the body is an error.
    const std::vector<Case> cases = {
        {"nothing then close", "", std::nullopt, std::nullopt},
        {"three bytes then close", std::string("\x05\x00\x00", 3), std::nullopt, std::nullopt},
        {"empty body", le32(0), std::string(), std::nullopt},
        {"small body", le32(2) + "{}", std::string("{}"), std::nullopt},
        {"largest body", le32(MAX_FRAME_LEN) + mib, mib, std::nullopt},
        {"one byte too many", le32(MAX_FRAME_LEN + 1) + "xxxx", std::nullopt,
         "mensaje demasiado grande (1048577 bytes)"},
        {"all ones", le32(0xFFFFFFFF), std::nullopt, "mensaje demasiado grande (4294967295 bytes)"},
        {"stream ends inside the body", le32(10) + "abcd", std::nullopt, "error de entrada/salida: early eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        auto writer = p.feed(c.bytes);
        auto got = run_task(p.io, vd::ipc::read_frame(p.ours));
        writer.join();
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(vd::ipc::ipc_error_display(got.error()), *c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << vd::ipc::ipc_error_display(got.error());
            EXPECT_EQ(got->has_value(), c.body.has_value());
            // The outer level is success or error, the inner one is whether there was a frame.
            // EXPECT_TRUE keeps a mismatch from printing a mebibyte of text.
            if (c.body && got->has_value()) EXPECT_TRUE(**got == *c.body);
        }
    }
}

// A socket that notes how large a block the body it is read into had, the
// first time the reader offers body bytes.
struct BodyWatch {
    asio::local::stream_protocol::socket& socket;
    // Length bytes still to come; body reads start when it reaches zero.
    std::size_t header_left = 4;
    std::size_t body_block = 0;

    using executor_type = asio::local::stream_protocol::socket::executor_type;
    executor_type get_executor() { return socket.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        const asio::mutable_buffer first = *asio::buffer_sequence_begin(buffers);
        // Only the first body read can be measured: malloc_usable_size needs the start of an
        // allocation, and later reads point further into the block.
        if (header_left == 0 && body_block == 0) {
            // The first body read starts at the body's first byte: its block, as the allocator sees it.
            body_block = ::malloc_usable_size(first.data());
        }
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                socket.async_read_some(buffers, [this, handler = std::move(handler)](std::error_code ec,
                                                                                     std::size_t n) mutable {
                    // Updated before the handler runs, because the handler may start the next read
                    // at once and that read checks this count. The min keeps the unsigned value
                    // from wrapping.
                    if (header_left > 0) header_left -= std::min(header_left, n);
                    std::move(handler)(ec, n);
                });
            },
            token, buffers);
    }
};

TEST(ReadFrame, AStalledBodyHoldsWhatArrivedNotWhatWasAnnounced) {
    Pair p;
    // One mebibyte announced, a thousand bytes sent, then nothing more.
    auto writer = p.feed(le32(MAX_FRAME_LEN) + std::string(1000, 'x'));
    BodyWatch watch{p.ours};
    auto got = run_task(p.io, vd::ipc::read_frame(watch));
    writer.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(vd::ipc::ipc_error_display(got.error()), "error de entrada/salida: early eof");
    // Zero would mean that no body read was seen, and the upper bound below would then pass
    // without having measured anything.
    EXPECT_GT(watch.body_block, 0u);
    EXPECT_LE(watch.body_block, 64u * 1024) << "the body's first block";
}

TEST(ReadFrame, BodyGrowsByDoublingUpToTheAnnouncedLength) {
    using vd::ipc::detail::next_body_size;
    struct Case { std::size_t received, length, expected; };
    // The size doubles but never passes the announced length: 512 KiB doubles to exactly the
    // limit, while 600,000 would become 1,200,000 and is held to 700,000. A body of 10 bytes gets
    // just 10 from the start.
    const std::vector<Case> cases = {
        {0, 10, 10},
        {0, MAX_FRAME_LEN, vd::ipc::detail::first_body_piece},
        {16 * 1024, MAX_FRAME_LEN, 32 * 1024},
        {512 * 1024, MAX_FRAME_LEN, MAX_FRAME_LEN},
        {600'000, 700'000, 700'000},
    };
    for (const auto& c : cases) EXPECT_EQ(next_body_size(c.received, c.length), c.expected) << c.received;
}

TEST(ReadFrame, OversizedLengthLeavesTheBodyUnread) {
    Pair p;
    auto writer = p.feed(le32(MAX_FRAME_LEN + 1) + "rest", false);
    // Joining before the read is possible because these 8 bytes fit in the socket's buffer. It
    // also means all of them have arrived when the leftover is read below.
    writer.join();
    auto got = run_task(p.io, vd::ipc::read_frame(p.ours));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), IpcError::message_too_large(MAX_FRAME_LEN + 1));
    // Room for 8 bytes, so a read of exactly 4 shows that the length field was consumed and
    // nothing else is left over.
    std::array<char, 8> rest{};
    EXPECT_EQ(p.ours.read_some(asio::buffer(rest)), 4u);
    EXPECT_EQ(std::string(rest.data(), 4), "rest");
}

TEST(ReadFrame, ReadsFramesOneAfterAnother) {
    Pair p;
    auto writer = p.feed(le32(1) + "a" + le32(0) + le32(3) + "bcd");
    // The coroutine uses the lambda's captures, so the lambda must stay alive until run_task
    // returns; a temporary called in place would not.
    auto task = [&]() -> vd::async::Task<std::vector<std::string>> {
        std::vector<std::string> bodies;
        for (;;) {
            auto f = co_await vd::ipc::read_frame(p.ours);
            // An empty body still counts as a frame and does not end the loop; only an error or
            // the end of the stream does.
            if (!f || !f->has_value()) break;
            bodies.push_back(std::move(**f));
        }
        co_return bodies;
    };
    auto bodies = run_task(p.io, task());
    writer.join();
    EXPECT_EQ(bodies, (std::vector<std::string>{"a", "", "bcd"}));
}

TEST(WriteFrame, LengthIsLittleEndianAndLimitIsExact) {
    {
        Pair p;
        std::string body(300, 'b');
        ASSERT_TRUE(run_task(p.io, vd::ipc::write_frame(p.ours, body)).has_value());
        std::array<unsigned char, 4> head{};
        asio::read(p.theirs, asio::buffer(head));
        // 300 is 0x012C, so the low byte 2C comes first.
        EXPECT_EQ(head, (std::array<unsigned char, 4>{0x2C, 0x01, 0x00, 0x00}));
    }
    {
        Pair p;
        std::string body(MAX_FRAME_LEN + 1, 'x');
        auto got = run_task(p.io, vd::ipc::write_frame(p.ours, body));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(vd::ipc::ipc_error_display(got.error()), "mensaje demasiado grande (1048577 bytes)");
        EXPECT_EQ(p.pending_for_theirs(), 0u) << "not even the length field";
    }
    {
        Pair p;
        std::string body(MAX_FRAME_LEN, 'x');
        std::size_t received = 0;
        // The frame is 1,048,580 bytes long, and the writer can wait for room in the socket, so
        // something must drain the other end while the write runs.
        std::thread reader([&] {
            std::array<char, 65536> buf;
            std::error_code ec;
            while (!ec) received += p.theirs.read_some(asio::buffer(buf), ec);
        });
        auto got = run_task(p.io, vd::ipc::write_frame(p.ours, body));
        // Ends the stream so that the reader's loop gets its error and stops; without it the join
        // would wait forever.
        p.ours.shutdown(asio::socket_base::shutdown_send);
        reader.join();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(received, MAX_FRAME_LEN + 4);
    }
}

TEST(WriteFrame, ClosedPeerIsAnIoErrorNotASignal) {
    Pair p;
    p.theirs.close();
    // Writing to a closed peer raises SIGPIPE by default, which would end the whole test program,
    // so reaching the checks below is part of the result.
    auto got = run_task(p.io, vd::ipc::write_frame(p.ours, "{}"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IpcError::Kind::Io);
}

TEST(IpcErrorDisplay, Texts) {
    EXPECT_EQ(vd::ipc::ipc_error_display(IpcError::message_too_large(2000000)),
              "mensaje demasiado grande (2000000 bytes)");
    EXPECT_EQ(vd::ipc::ipc_error_display(IpcError::io("write zero")), "error de entrada/salida: write zero");
    EXPECT_EQ(vd::ipc::ipc_error_display(IpcError::format("expected value at line 1 column 1")),
              "error de formato: expected value at line 1 column 1");
}
