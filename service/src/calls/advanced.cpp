// advanced_state and advanced_apply: power plans and hibernation.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/optimize/power.hpp"

namespace vd::service {

// The job captures the installation's shared pointer and not ctx, so the installation stays alive
// for as long as the pool needs it.
async::Task<Reply> handle(Context& ctx, Call::AdvancedState) {
    co_return co_await answer_job([inst = ctx.installation] { return optimize::advanced_state_task(*inst); });
}

// The action is moved into the job, which then owns it.
async::Task<Reply> handle(Context& ctx, Call::AdvancedApply call) {
    co_return co_await answer_job(
        [inst = ctx.installation, action = std::move(call.action)] { return optimize::advanced_apply_task(*inst, action); });
}

}  // namespace vd::service
