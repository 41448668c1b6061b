// manage: the remote-management settings, and the maintenance cleaning on
// demand, which restarts the automatic schedule from its own time.

#include <fmt/format.h>

#include "calls/handlers.hpp"
#include "management.hpp"

namespace vd::service {

namespace {

using M = ipc::ManageCall;

Reply status_reply(ServiceState& state) { return Reply{manage_status(state)}; }

async::Task<Reply> run_op(Context& ctx, M::Get) { co_return status_reply(*ctx.state); }

async::Task<Reply> run_op(Context& ctx, M::Set op) {
    auto saved =
        set_manage_settings(*ctx.state, op.remote_enabled, op.auto_clean, op.auto_days, ctx.state->manage_clock.now());
    if (!saved) co_return ipc::error_reply(saved.error());
    // The server hears of the change at once; how the poll went does not
    // change the answer, and its commands run apart from this call.
    auto poll = manage_poll_once(ctx.state, CommandRun::apart);
    co_await std::move(poll);
    co_return status_reply(*ctx.state);
}

async::Task<Reply> run_op(Context& ctx, M::RunNow) {
    auto run = run_maintenance(ctx.state);
    auto out = co_await std::move(run);
    if (!out) co_return ipc::error_reply(ErrorCode::clean_failed, std::move(out).error());
    auto& state = *ctx.state;
    const std::uint64_t ran_at = state.manage_clock.now();
    Status saved;
    {
        std::lock_guard lock(state.manage_mutex);
        state.manage.anchor_at = ran_at;
        state.manage.last_auto_at = ran_at;
        state.manage.last_auto_freed = *out;
        saved = save_manage_state(state);
    }
    // The cleaning ran; its schedule could not be kept for the next start.
    if (!saved) co_return ipc::error_reply(saved.error());
    push_manage_log(state, state.manage_clock.now(), "auto_clean", true, fmt::format("{} bytes liberados", *out));
    co_return status_reply(state);
}

}  // namespace

async::Task<Reply> handle(Context& ctx, ipc::ManageCall call) {
    co_return co_await std::visit([&](auto& op) { return run_op(ctx, std::move(op)); }, call.value);
}

}  // namespace vd::service
