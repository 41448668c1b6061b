// File recovery from volumes, disks and images. The dispatcher has passed
// the elevation guard before any of these runs.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/recover/lists.hpp"
#include "vd/recover/recycle_bin.hpp"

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

// The Recycle Bin reads whole folders and copies files: both on the pool.
async::Task<Reply> operation(Context& ctx, R::BinList op) {
    auto items = co_await run_job([inst = ctx.installation, volume = std::move(op.volume)] {
        return recover::list_recycle_bin(inst->drives(), volume);
    });
    if (!items) co_return std::move(items).error();
    if (!*items) co_return ipc::error_reply(items->error());
    co_return recover_reply(RR::Bin{std::move(**items)});
}

// `allow_same_drive` has no effect here: copying out of the bin never
// writes over what it copies.
async::Task<Reply> operation(Context& ctx, R::BinRestore op) {
    auto summary = co_await run_job([inst = ctx.installation, op = std::move(op)] {
        return recover::restore_from_recycle_bin(inst->drives(), op.volume, op.ids, op.dest);
    });
    if (!summary) co_return std::move(summary).error();
    if (!*summary) co_return ipc::error_reply(summary->error());
    co_return recover_reply(std::move(**summary));
}

async::Task<Reply> operation(Context& ctx, R::PartitionList) {
    auto partitions = ctx.state->recovery->list_partitions();
    if (!partitions) co_return ipc::error_reply(partitions.error());
    co_return recover_reply(RR::Partitions{std::move(*partitions)});
}

// The scans, restores and previews are still to come.
template <class Op>
async::Task<Reply> operation(Context&, Op) {
    co_return not_available_reply();
}

}  // namespace

async::Task<Reply> handle(Context& ctx, ipc::RecoverCall call) {
    co_return co_await std::visit([&](auto& op) { return operation(ctx, std::move(op)); }, call.value);
}

}  // namespace vd::service
