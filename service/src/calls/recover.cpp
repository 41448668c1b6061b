// File recovery from volumes, disks and images. The dispatcher has passed
// the elevation guard before any of these runs.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/recover/lists.hpp"
#include "vd/recover/preview.hpp"
#include "vd/recover/restore.hpp"
#include "vd/recover/scan_job.hpp"
#include "vd/recover/recycle_bin.hpp"

namespace vd::service {

namespace {

using R = ipc::RecoverCall;
using RR = ipc::RecoverReply;

// Wraps the payload twice, in RecoverReply and then in Reply, so each operation below names only
// its own kind of result.
Reply recover_reply(auto payload) { return Reply{RR{std::move(payload)}}; }

// Both lists open devices: they run on the pool.
async::Task<Reply> operation(Context& ctx, R::Volumes) {
    // The job captures the installation pointer itself rather than ctx, so the work on the pool
    // does not reach back into the call's context.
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

// The long jobs close their own operation-history record when they end.
recover::JobFinished job_finished(Context& ctx) {
    // The callback holds its own copy of the history pointer. The job outlives the call that
    // started it, so a captured reference to ctx would dangle by the time the job ends.
    return [history = ctx.state->history](std::string_view key, std::string_view status, std::string_view summary,
                                          std::optional<std::string_view> error) {
        // Without a history the job still ends normally and no record is closed.
        if (history) history->finish_operation(key, status, summary, error);
    };
}

Reply status_reply(const recover::RecoveryState& recovery) { return recover_reply(recovery.status()); }

// Opening the source touches the disk: the start runs on the pool.
async::Task<Reply> operation(Context& ctx, R::ScanStart op) {
    auto started = co_await run_job([recovery = ctx.state->recovery, inst = ctx.installation, op = std::move(op),
                                     finished = job_finished(ctx)]() mutable {
        // The job is mutable so that finished can be moved out of the capture; in a const lambda
        // the same std::move would quietly copy.
        return recover::start_recover_scan(recovery, inst->drives(), inst->devices(), op.source, op.mode,
                                           std::move(finished));
    });
    // Two layers of failure: the outer one means the job gave no result and goes back as it is,
    // while the inner one is the start's own refusal and still has to become an error reply.
    if (!started) co_return std::move(started).error();
    if (!*started) co_return ipc::error_reply(started->error());
    // The client gets the status as it stands after the start, not the scan's outcome; the end
    // goes to the history through job_finished.
    co_return status_reply(*ctx.state->recovery);
}

async::Task<Reply> operation(Context& ctx, R::Status) { co_return status_reply(*ctx.state->recovery); }

async::Task<Reply> operation(Context& ctx, R::Cancel) {
    // Done says only that the cancel was requested; the reply carries no status, so a client that
    // wants to see the effect asks for Status.
    ctx.state->recovery->cancel();
    co_return recover_reply(RR::Done{});
}

async::Task<Reply> operation(Context& ctx, R::Results op) {
    // Runs directly in the coroutine, without run_job, so there is a single layer of error to
    // check.
    auto page = recover::recover_results_page(*ctx.state->recovery, op.offset, op.limit, op.query);
    if (!page) co_return ipc::error_reply(page.error());
    co_return recover_reply(std::move(*page));
}

// The destination check creates and removes a probe file: on the pool.
async::Task<Reply> operation(Context& ctx, R::Restore op) {
    auto started = co_await run_job([recovery = ctx.state->recovery, inst = ctx.installation, op = std::move(op),
                                     finished = job_finished(ctx)]() mutable {
        // The ids are moved out of the captured op, which is fine because the job runs once; dest
        // and allow_same_drive are read from the same op.
        return recover::start_recover_restore(recovery, inst->drives(), inst->devices(), std::move(op.ids), op.dest,
                                              op.allow_same_drive, std::move(finished));
    });
    if (!started) co_return std::move(started).error();
    if (!*started) co_return ipc::error_reply(started->error());
    co_return status_reply(*ctx.state->recovery);
}

async::Task<Reply> operation(Context& ctx, R::Preview op) {
    auto preview = co_await run_job(
        [recovery = ctx.state->recovery, id = std::move(op.id)] { return recover::recover_preview(*recovery, id); });
    if (!preview) co_return std::move(preview).error();
    if (!*preview) co_return ipc::error_reply(preview->error());
    // The first dereference opens the job's result and the second the preview's own, so both
    // checks above must come first.
    co_return recover_reply(std::move(**preview));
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
    // No pool job here either: the recovery state answers directly, and its error is turned into a
    // reply.
    auto partitions = ctx.state->recovery->list_partitions();
    if (!partitions) co_return ipc::error_reply(partitions.error());
    co_return recover_reply(RR::Partitions{std::move(*partitions)});
}


}  // namespace

// The alternative held by the call picks the operation overload at compile time, so a new
// alternative without an overload does not build. The operations take ctx by reference, and
// awaiting the chosen one here keeps ctx and call alive until it finishes.
async::Task<Reply> handle(Context& ctx, ipc::RecoverCall call) {
    co_return co_await std::visit([&](auto& op) { return operation(ctx, std::move(op)); }, call.value);
}

}  // namespace vd::service
