// optimize_summary and optimize_apply: the system summary and its one-click
// remedies. The summary's temporary-file figure and the clean_temp remedy
// combine optimisation with cleaning here.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/clean/clean.hpp"
#include "vd/optimize/actions.hpp"
#include "vd/optimize/processes.hpp"
#include "vd/optimize/summary.hpp"

namespace vd::service {

namespace {

// The first stage of the summary, measured afresh.
async::Task<optimize::SummaryInputs> gather_summary_inputs(Context& ctx) {
    ServiceState& state = *ctx.state;
    auto turn = co_await state.summary_gather.lock();
    if (auto measured = state.summary_cache.fresh()) co_return std::move(*measured);
    const std::uint64_t generation = state.summary_cache.generation();
    auto top = optimize::top_memory_processes(*state.process_table);
    // The summary never waits for a cleaning: while one runs, the
    // temporary-file figure is left unknown instead, so folders being
    // emptied are not measured.
    auto guard = state.maintenance_lock.try_lock();
    const bool cleaning = !guard.has_value();
    auto out = co_await async::run_blocking([cleaning, top = std::move(top), inst = ctx.installation]() mutable {
        auto inputs = optimize::summary_inputs_task(*inst, std::move(top));
        if (!cleaning) inputs.temp_bytes = clean::temp_files_bytes(*inst);
        return inputs;
    });
    if (guard) guard->release();
    if (!out) co_return optimize::SummaryInputs{};
    state.summary_cache.store(*out, generation);
    co_return std::move(*out);
}

}  // namespace

async::Task<Reply> handle(Context& ctx, Call::OptimizeSummary) {
    std::optional<optimize::SummaryInputs> inputs = ctx.state->summary_cache.fresh();
    if (!inputs) inputs = co_await gather_summary_inputs(ctx);
    auto out = co_await run_job([inputs = std::move(*inputs), table = ctx.state->process_table]() mutable {
        return optimize::optimize_summary_task(std::move(inputs), table);
    });
    if (!out) co_return std::move(out).error();
    co_return Reply{std::move(*out)};
}

async::Task<Reply> handle(Context& ctx, Call::OptimizeApply call) {
    auto actions = optimize::plan_optimize_actions(call.actions);
    if (!actions) co_return ipc::error_reply(actions.error().code, actions.error().message);
    optimize::OptimizeReportBuilder report;
    for (auto action : *actions) {
        if (action == optimize::OptimizeAction::disable_broken_startup) {
            auto out = co_await run_job([inst = ctx.installation] { return optimize::disable_broken_startup_task(*inst); });
            if (!out) co_return std::move(out).error();
            report.add_disable_broken_startup(*out);
            continue;
        }
        // Emptying the temporary folders is a cleaning: it holds the maintenance lock.
        auto guard = co_await ctx.state->maintenance_lock.lock();
        auto out = co_await run_job(
            [inst = ctx.installation, stop = ctx.state->work_stop.flag()] { return clean::clean_temp_task(inst, stop); });
        guard.release();
        if (!out) co_return std::move(out).error();
        report.add_clean_temp(*out);
    }
    ctx.state->summary_cache.clear();
    co_return Reply{report.take()};
}

}  // namespace vd::service
