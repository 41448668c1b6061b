// File recovery from volumes, disks and images. The dispatcher has passed
// the elevation guard before any of these runs.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/recover/lists.hpp"

namespace vd::service {

namespace {

using R = ipc::RecoverCall;
using RR = ipc::RecoverReply;

Reply recover_reply(auto payload) { return Reply{RR{std::move(payload)}}; }

// Both lists open devices: they run on the pool.
async::Task<Reply> operation(Context& ctx, R::Volumes) {
    auto items = co_await run_job(
        [inst = ctx.installation] { return recover::list_volumes(inst->drives(), inst->devices()); });
    if (!items) co_return std::move(items).error();
    co_return recover_reply(RR::Volumes{std::move(*items)});
}

async::Task<Reply> operation(Context& ctx, R::Disks) {
    auto items = co_await run_job([inst = ctx.installation] { return recover::list_physical_disks(inst->devices()); });
    if (!items) co_return std::move(items).error();
    co_return recover_reply(RR::Disks{std::move(*items)});
}

// The scans, restores, previews and the Recycle Bin are still to come.
template <class Op>
async::Task<Reply> operation(Context&, Op) {
    co_return not_available_reply();
}

}  // namespace

async::Task<Reply> handle(Context& ctx, ipc::RecoverCall call) {
    co_return co_await std::visit([&](auto& op) { return operation(ctx, std::move(op)); }, call.value);
}

}  // namespace vd::service
