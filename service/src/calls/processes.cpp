// process_list and process_end: the live host's processes.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/optimize/processes.hpp"

namespace vd::service {

async::Task<Reply> handle(Context&, Call::ProcessList) {
    auto out = co_await run_job([] { return optimize::process_list_task(); });
    if (!out) co_return std::move(out).error();
    co_return Reply{std::move(*out)};
}

async::Task<Reply> handle(Context& ctx, Call::ProcessEnd call) {
    optimize::ProcessEndOptions options;
    // A root service must not end another user's process for a client that
    // is neither root nor allowed by the authority: such a client may end
    // only what it could kill itself.
    if (!ctx.elevated) options.caller_uid = ctx.client.uid;
    auto out = co_await run_job([call, options] { return optimize::process_end_task(call.pid, call.start_time, options); });
    if (!out) co_return std::move(out).error();
    if (auto error = optimize::process_end_error(*out)) co_return ipc::error_reply(error->code, error->message);
    co_return Reply{Reply::Done{}};
}

}  // namespace vd::service
