/*
 * Turns the action ids of a request into a plan, collects the outcome of each action into report
 * items, and words the finished report. Ids and actions are matched through one table in both
 * directions, so the ids accepted in a request are the ones written in the report. Nothing is
 * executed here: the builder is handed outcomes and keeps either a count or the error's text for
 * each.
 */
#include "vd/optimize/actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include "vd/base/saturating.hpp"

namespace vd::optimize {

namespace {

constexpr std::array<std::pair<OptimizeAction, std::string_view>, 2> catalogue = {{
    {OptimizeAction::clean_temp, "clean_temp"},
    {OptimizeAction::disable_broken_startup, "disable_broken_startup"},
}};

}  // namespace

std::string_view action_id(OptimizeAction action) {
    for (const auto& [a, id] : catalogue)
        if (a == action) return id;
    return {};
}

std::optional<OptimizeAction> action_by_id(std::string_view id) {
    for (const auto& [a, name] : catalogue)
        if (name == id) return a;
    return std::nullopt;
}

// All or nothing: one unknown id rejects the whole request, even after valid ones. A repeated id
// keeps its first place, so clean_temp, disable_broken_startup, clean_temp plans two actions in
// that order.
Result<std::vector<OptimizeAction>> plan_optimize_actions(std::span<const std::string> ids) {
    if (ids.empty()) return fail(ErrorCode::bad_request, "no se ha indicado ninguna acción");
    std::vector<OptimizeAction> plan;
    for (const std::string& id : ids) {
        auto action = action_by_id(id);
        if (!action) return fail(ErrorCode::bad_request, fmt::format("acción desconocida: {}", id));
        if (std::find(plan.begin(), plan.end(), *action) == plan.end()) plan.push_back(*action);
    }
    return plan;
}

void OptimizeReportBuilder::add_clean_temp(const CleanTempOutcome& outcome) {
    ipc::ReportItem item{std::string(action_id(OptimizeAction::clean_temp)), outcome.has_value(), {}};
    if (outcome) {
        const auto [files, bytes] = *outcome;
        item.detail = fmt::format("{} archivos temporales eliminados", files);
        // A sum too large for the type stays at its maximum instead of wrapping to a small figure.
        report_.freed_bytes = saturating_add(report_.freed_bytes, bytes);
    } else {
        item.detail = outcome.error().message;
    }
    report_.items.push_back(std::move(item));
}

void OptimizeReportBuilder::add_disable_broken_startup(const vd::Result<std::uint32_t>& outcome) {
    ipc::ReportItem item{std::string(action_id(OptimizeAction::disable_broken_startup)), outcome.has_value(), {}};
    item.detail = outcome ? fmt::format("{} entradas de inicio rotas desactivadas", *outcome)
                          : outcome.error().message;
    report_.items.push_back(std::move(item));
}

std::string optimize_report_summary(const ipc::OptimizeReport& report) {
    const auto failed = std::count_if(report.items.begin(), report.items.end(), [](auto& i) { return !i.ok; });
    return fmt::format("{} acción(es), {} con error, {} bytes liberados", report.items.size(), failed,
                       report.freed_bytes);
}

// An empty report does not count as failed, and one successful item is enough to clear the rest.
bool optimize_report_failed(const ipc::OptimizeReport& report) {
    return !report.items.empty() &&
           std::none_of(report.items.begin(), report.items.end(), [](auto& i) { return i.ok; });
}

}  // namespace vd::optimize
