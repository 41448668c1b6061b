// The uninstaller: installed applications, their uninstall commands, and
// leftovers found and removed. The dispatcher has passed the elevation guard
// before any of these runs; each operation is one blocking job.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/uninstall/state.hpp"

namespace vd::service {

namespace {

using U = ipc::UninstallCall;
using uninstall::UninstallState;

// The task's payload becomes the matching kind of the reply `uninstall`.
template <class F>
async::Task<Reply> uninstall_job(Context& ctx, F body) {
    return answer_job([state = ctx.state->uninstall, body = std::move(body)]() -> Result<ipc::UninstallReply> {
        auto out = body(*state);
        if (!out) return fail(std::move(out).error());
        return ipc::UninstallReply{std::move(*out)};
    });
}

async::Task<Reply> operation(Context& ctx, U::List) {
    return uninstall_job(ctx, [](UninstallState& s) { return uninstall::uninstall_list_task(s); });
}

async::Task<Reply> operation(Context& ctx, U::Command c) {
    return uninstall_job(ctx, [c = std::move(c)](UninstallState& s) {
        return uninstall::uninstall_command_task(s, c.id, c.quiet);
    });
}

async::Task<Reply> operation(Context& ctx, U::Leftovers c) {
    return uninstall_job(ctx, [c = std::move(c)](UninstallState& s) { return uninstall::leftovers_task(s, c.id); });
}

async::Task<Reply> operation(Context& ctx, U::LeftoversByName c) {
    return uninstall_job(ctx,
                         [c = std::move(c)](UninstallState& s) { return uninstall::leftovers_by_name_task(s, c.name); });
}

async::Task<Reply> operation(Context& ctx, U::Remove c) {
    return uninstall_job(ctx,
                         [c = std::move(c)](UninstallState& s) { return uninstall::uninstall_remove_task(s, c.ids); });
}

}  // namespace

async::Task<Reply> handle(Context& ctx, ipc::UninstallCall call) {
    co_return co_await std::visit([&](auto& op) { return operation(ctx, std::move(op)); }, call.value);
}

}  // namespace vd::service
