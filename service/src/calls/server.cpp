// The management server's address: the health check and the change of address.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/server/health.hpp"

namespace vd::service {

async::Task<Reply> handle(Context& ctx, ipc::ServerCall call) {
    // The client's elevation for this call, fixed before any work starts.
    const bool client_elevated = ctx.elevated;
    co_return co_await answer_job([conn = ctx.state->server, call = std::move(call), client_elevated] {
        return server::server_call(*conn, call, client_elevated);
    });
}

}  // namespace vd::service
