#pragma once
// The one-click remedies the summary recommends (optimize_apply): the list of
// actions, the checks of a requested list, and the report built from the
// actions' outcomes. The dispatcher runs the jobs (clean_temp under the
// maintenance lock) and feeds their outcomes in, one after another.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/clean_records.hpp"
#include "vd/optimize/startup.hpp"

namespace vd::optimize {

enum class OptimizeAction : std::uint8_t { clean_temp, disable_broken_startup };

// "clean_temp", "disable_broken_startup": the ids of the summary's `apply`
// recommendations.
std::string_view action_id(OptimizeAction action);
// Exact and case-sensitive.
std::optional<OptimizeAction> action_by_id(std::string_view id);

// The whole list is checked before anything runs. Errors `bad_request`:
// "no se ha indicado ninguna acción" for an empty list, "acción desconocida: {}"
// naming the first unknown id as received. Repeats are dropped, keeping the
// first occurrence's place.
Result<std::vector<OptimizeAction>> plan_optimize_actions(std::span<const std::string> ids);

// What clean_temp_task yields: (files deleted, bytes freed), or a failure text.
using CleanTempOutcome = Result<std::pair<std::uint64_t, std::uint64_t>>;

// One item per action, in the order they ran; freed bytes only from
// successful clean_temp actions.
class OptimizeReportBuilder {
public:
    void add_clean_temp(const CleanTempOutcome& outcome);
    void add_disable_broken_startup(const Result<std::uint32_t>& outcome);
    ipc::OptimizeReport take() { return std::move(report_); }

private:
    ipc::OptimizeReport report_;
};

// The history record's summary: "{} acción(es), {} con error, {} bytes liberados".
std::string optimize_report_summary(const ipc::OptimizeReport& report);
// The record is failed when every item failed (an empty report never is).
bool optimize_report_failed(const ipc::OptimizeReport& report);

}  // namespace vd::optimize
