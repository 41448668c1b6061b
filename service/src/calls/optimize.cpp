// The optimisation page: the system summary, its one-click remedies, startup
// programs, processes, power plans and hibernation. The summary and the
// temporary-file remedy combine optimisation with cleaning here.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/clean/clean.hpp"
#include "vd/optimize/actions.hpp"
#include "vd/optimize/power.hpp"
#include "vd/optimize/processes.hpp"
#include "vd/optimize/startup.hpp"
#include "vd/optimize/summary.hpp"

namespace vd::service {

namespace {

Reply startup_reply(const optimize::StartupError& e) { return optimize::startup_error_reply(e); }
Reply advanced_reply(const optimize::AdvancedError& e) { return optimize::advanced_error_reply(e); }

// The first stage of the summary, measured afresh.
async::Task<optimize::SummaryInputs> gather_summary_inputs(Context& ctx) {
    ServiceState& state = *ctx.state;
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
    state.summary_cache.store(*out);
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
        auto out = co_await run_job([inst = ctx.installation] { return clean::clean_temp_task(inst); });
        guard.release();
        if (!out) co_return std::move(out).error();
        report.add_clean_temp(*out);
    }
    ctx.state->summary_cache.clear();
    co_return Reply{report.take()};
}

async::Task<Reply> handle(Context& ctx, Call::StartupList) {
    co_return co_await answer_job([inst = ctx.installation] { return optimize::startup_list_task(*inst); },
                                  startup_reply);
}

async::Task<Reply> handle(Context& ctx, Call::StartupSet call) {
    co_return co_await answer_job(
        [inst = ctx.installation, id = std::move(call.id), enabled = call.enabled]() mutable {
            return optimize::startup_set_task(*inst, std::move(id), enabled);
        },
        startup_reply);
}

async::Task<Reply> handle(Context&, Call::ProcessList) {
    auto out = co_await run_job([] { return optimize::process_list_task(); });
    if (!out) co_return std::move(out).error();
    co_return Reply{std::move(*out)};
}

async::Task<Reply> handle(Context& ctx, Call::ProcessEnd call) {
    optimize::ProcessEndOptions options;
    // A root service must not end another user's process for a client that
    // is not elevated: such a client may end only what it could kill itself.
    if (!ctx.client.elevated) options.caller_uid = ctx.client.uid;
    auto out = co_await run_job([call, options] { return optimize::process_end_task(call.pid, call.start_time, options); });
    if (!out) co_return std::move(out).error();
    if (auto error = optimize::process_end_error(*out)) co_return ipc::error_reply(error->code, error->message);
    co_return Reply{Reply::Done{}};
}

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
