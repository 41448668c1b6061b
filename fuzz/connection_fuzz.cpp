// The connection loop over a socket pair, fed arbitrary bytes as a client
// would send them: frame lengths, partial frames, oversized lengths, bodies
// that are or are not requests. Every answer must be one whole frame holding
// a response that reads back, and the loop must end once the client has
// finished sending.

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include "vd/base/log.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/ipc/frame.hpp"
#include "vd/ipc/server.hpp"

namespace {

using namespace vd::ipc;

void check(bool ok) {
    if (!ok) std::abort();
}

// Answers with the request written back inside an error, so the reply writer
// sees the texts the reader accepted.
class EchoHandler final : public RequestHandler {
public:
    vd::async::Task<Reply> handle(Request request, ClientInfo) override {
        std::string text;
        write_request(request, text);
        co_return Reply{Reply::Error{std::string(method_name(request.call)), std::move(text)}};
    }
};

vd::async::Task<void> send_all(Socket& socket, std::string_view bytes) {
    std::error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(vd::async::use_task, ec));
    socket.shutdown(Socket::shutdown_send, ec);
}

vd::async::Task<void> read_answers(Socket& socket, bool& finished) {
    for (;;) {
        auto frame = co_await read_frame(socket);
        check(frame.has_value());  // the server never sends a broken frame
        if (!frame->has_value()) break;
        auto response = read_response(**frame);
        check(response.has_value());
    }
    finished = true;
}

void quiet(std::string_view, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vd::log::set_sink(&quiet, nullptr);  // a broken frame is logged each time
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    asio::io_context io;
    Socket client(io);
    Socket server(io);
    asio::local::connect_pair(client, server);
    bool finished = false;
    asio::co_spawn(io, serve_connection(std::move(server), std::make_shared<EchoHandler>(), ClientInfo{}),
                   asio::detached);
    asio::co_spawn(io, send_all(client, input), asio::detached);
    asio::co_spawn(io, read_answers(client, finished), asio::detached);
    io.run();
    check(finished);
    return 0;
}
