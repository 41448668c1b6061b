#pragma once
// The frame of the pipe, the same in both directions: a 4-byte unsigned
// little-endian body length, then that many bytes of UTF-8 JSON.

#include "vd/async/task.hpp"
#include "vd/base/result.hpp"
#include "vd/ipc/error.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vd::ipc {

// The largest body either program accepts or sends; exactly this many is valid.
inline constexpr std::size_t MAX_FRAME_LEN = 1'048'576;

// A frame body, or std::nullopt for the end of the stream before a complete
// length field (not an error: the peer has finished).
using FrameRead = vd::Result<std::optional<std::string>, IpcError>;
using FrameWrite = vd::Result<void, IpcError>;

namespace detail {

inline std::array<unsigned char, 4> encode_length(std::uint32_t n) {
    return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
            static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
}

inline std::uint32_t decode_length(const std::array<unsigned char, 4>& b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

// A peer that has closed its end, seen from a read: end of stream.
bool is_end_of_stream(const std::error_code& ec);

// The body grows as its bytes arrive, doubling from a small first piece, so a
// peer that announces a large frame and stalls holds about what it has sent,
// not what it announced.
inline constexpr std::size_t first_body_piece = 16 * 1024;
inline std::size_t next_body_size(std::size_t received, std::size_t length) {
    return std::min(length, std::max(first_body_piece, received * 2));
}

}  // namespace detail

// Reads one frame. Nothing beyond the current frame is read.
template <class Stream>
async::Task<FrameRead> read_frame(Stream& stream) {
    std::array<unsigned char, 4> header{};
    auto [ec, got] = co_await asio::async_read(stream, asio::buffer(header),
                                               asio::experimental::as_tuple(async::use_task));
    if (ec) {
        // Whatever part of the length field came is dropped.
        if (detail::is_end_of_stream(ec)) co_return std::optional<std::string>{};
        co_return vd::fail(IpcError::io(ec));
    }
    const std::uint32_t length = detail::decode_length(header);
    if (length > MAX_FRAME_LEN) co_return vd::fail(IpcError::message_too_large(length));
    std::string body;
    std::size_t received = 0;
    while (received < length) {
        if (received == body.size()) body.resize(detail::next_body_size(received, length));
        auto [body_ec, got] = co_await stream.async_read_some(
            asio::buffer(body.data() + received, body.size() - received), asio::experimental::as_tuple(async::use_task));
        received += got;
        if (received == length) break;
        if (body_ec == asio::error::eof || (!body_ec && got == 0)) co_return vd::fail(IpcError::io(early_eof_text));
        if (body_ec) co_return vd::fail(IpcError::io(body_ec));
    }
    co_return std::optional<std::string>(std::move(body));
}

// Writes one frame holding `body`; an oversized body writes nothing at all.
template <class Stream>
async::Task<FrameWrite> write_frame(Stream& stream, std::string_view body) {
    if (body.size() > MAX_FRAME_LEN) co_return vd::fail(IpcError::message_too_large(body.size()));
    const auto header = detail::encode_length(static_cast<std::uint32_t>(body.size()));
    // One gather write: the length field and the body leave in one system call.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body)};
    auto [ec, sent] = co_await asio::async_write(stream, buffers, asio::experimental::as_tuple(async::use_task));
    if (ec) co_return vd::fail(IpcError::io(ec));
    if (sent != header.size() + body.size()) co_return vd::fail(IpcError::io(write_zero_text));
    co_return FrameWrite{};
}

}  // namespace vd::ipc
