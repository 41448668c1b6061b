// clean_scan and clean_run: the cleaning catalogue measured or emptied under
// the maintenance lock (the dispatcher holds it, see the policy rows).

#include <algorithm>
#include <cstdint>

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/base/saturating.hpp"
#include "vd/clean/clean.hpp"

namespace vd::service {

namespace {

// Keeps the first occurrence of each text, in order.
std::vector<std::string> unique_in_order(std::vector<std::string> items) {
    std::vector<std::string> kept;
    kept.reserve(items.size());
    for (auto& item : items) {
        if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(std::move(item));
    }
    return kept;
}

}  // namespace

std::optional<Reply> check(const Call::CleanRun& call) {
    if (call.categories.empty()) return ipc::error_reply(ErrorCode::bad_request, "no se ha indicado ninguna categoría");
    for (const auto& id : call.categories) {
        if (clean::clean_category_by_id(id) == nullptr) {
            return ipc::error_reply(ErrorCode::bad_request, clean::unknown_category_message(id));
        }
    }
    return std::nullopt;
}

async::Task<Reply> handle(Context& ctx, Call::CleanScan) {
    std::vector<std::string> ids;
    for (const auto& row : clean::clean_categories()) ids.emplace_back(row.id);
    auto out = co_await run_job([inst = ctx.installation, ids = std::move(ids), stop = ctx.state->work_stop.flag()]() mutable {
        return clean::clean_scan_task(inst, std::move(ids), stop);
    });
    if (!out) co_return std::move(out).error();
    if (!*out) co_return ipc::error_reply(out->error());
    auto categories = std::move(**out);
    for (auto& c : categories) c.allowed = true;
    co_return Reply{ipc::CleanScan{std::move(categories)}};
}

async::Task<Reply> handle(Context& ctx, Call::CleanRun call) {
    // A stop ends the job between two files; its error then tells what it removed.
    auto out = co_await run_job([inst = ctx.installation, ids = unique_in_order(std::move(call.categories)),
                                 stop = ctx.state->work_stop.flag()]() mutable {
        return clean::clean_run_task(inst, std::move(ids), stop);
    });
    if (!out) co_return std::move(out).error();
    if (!*out) co_return ipc::error_reply(out->error());
    ipc::CleanRunResult result;
    result.outcomes = std::move(**out);
    for (const auto& o : result.outcomes) {
        result.files_deleted = saturating_add(result.files_deleted, o.files_deleted);
        result.bytes_freed = saturating_add(result.bytes_freed, o.bytes_freed);
    }
    co_return Reply{std::move(result)};
}

}  // namespace vd::service
