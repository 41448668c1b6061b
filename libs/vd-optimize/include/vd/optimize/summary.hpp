#pragma once
// The system summary of the optimisation page (also the remote diagnostics'):
// machine figures from the process table, slower inputs gathered in a first
// stage that the dispatcher caches, and the recommendations built from both.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vd/ipc/clean_records.hpp"
#include "vd/optimize/processes.hpp"
#include "vd/optimize/startup.hpp"

namespace vd::optimize {

// The first stage's figures; each may be unknown.
struct SummaryInputs {
    std::optional<std::uint64_t> temp_bytes;  // what cleaning the temporary categories would free
    TopProcesses top_processes;               // at most 3
    std::optional<std::uint32_t> startup_enabled;
    std::optional<std::uint32_t> broken_startup;  // enabled entries whose program is missing
    std::optional<std::uint64_t> hiberfil_bytes;
    friend bool operator==(const SummaryInputs&, const SummaryInputs&) = default;
};

// Stage one, a blocking job: startup counts, the hibernation file's size and
// the process list handed in. The temporary files are cleaning's to measure:
// the caller fills `temp_bytes`.
SummaryInputs summary_inputs_task(const Installation& inst, TopProcesses top);

// Stage two, a blocking job: system_summary, then the reference is dropped.
ipc::SystemSummary optimize_summary_task(SummaryInputs inputs, std::shared_ptr<ProcessTable> table);

// Refreshes the table (at least 200 ms after its previous refresh) and builds
// the summary. Also the remote diagnostics' summary.
ipc::SystemSummary system_summary(ProcessTable& table, const SummaryInputs& inputs);

// The summary of given figures, and its recommendations in rule order.
ipc::SystemSummary build_summary(const MachineSample& machine, const SummaryInputs& inputs);
std::vector<ipc::Recommendation> recommendations(const MachineSample& machine, const SummaryInputs& inputs);

// "{} MB" below 1 GiB (rounded down), else "{:.1} GB" with a decimal comma.
std::string format_size(std::uint64_t bytes);

}  // namespace vd::optimize
