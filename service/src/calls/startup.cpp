// startup_list and startup_set: programs that start with Windows.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/optimize/startup.hpp"

namespace vd::service {

async::Task<Reply> handle(Context& ctx, Call::StartupList) {
    // Only the pointer is captured; it is dereferenced when the job runs.
    co_return co_await answer_job([inst = ctx.installation] { return optimize::startup_list_task(*inst); });
}

async::Task<Reply> handle(Context& ctx, Call::StartupSet call) {
    // The lambda is mutable so that id can be moved into the task; with a const capture the move
    // would become a copy.
    co_return co_await answer_job(
        [inst = ctx.installation, id = std::move(call.id), enabled = call.enabled]() mutable {
            return optimize::startup_set_task(*inst, std::move(id), enabled);
        });
}

}  // namespace vd::service
