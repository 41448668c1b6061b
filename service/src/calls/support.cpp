// Support tickets and remote-assistance consent: device-signed requests to
// the management server, whose answer body goes back to the desktop as text.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/server/support.hpp"

namespace vd::service {

async::Task<Reply> handle(Context& ctx, ipc::SupportCall call) {
    // A code the server sent passes through to the client unchanged.
    co_return co_await answer_job(
        [conn = ctx.state->server, call = std::move(call)] { return server::support_call(*conn, call); },
        &server::error_reply);
}

}  // namespace vd::service
