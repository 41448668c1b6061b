// advanced_state and advanced_apply: power plans and hibernation.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/optimize/power.hpp"

namespace vd::service {

namespace {

Reply advanced_reply(const optimize::AdvancedError& e) { return optimize::advanced_error_reply(e); }

}  // namespace

async::Task<Reply> handle(Context& ctx, Call::AdvancedState) {
    co_return co_await answer_job([inst = ctx.installation] { return optimize::advanced_state_task(*inst); },
                                  advanced_reply);
}

async::Task<Reply> handle(Context& ctx, Call::AdvancedApply call) {
    co_return co_await answer_job(
        [inst = ctx.installation, action = std::move(call.action)] { return optimize::advanced_apply_task(*inst, action); },
        advanced_reply);
}

}  // namespace vd::service
