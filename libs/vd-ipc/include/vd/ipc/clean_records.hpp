/*
 * Holds the results of cleaning, optimizing, startup, process and power queries as plain records,
 * with lists owned by value so a copy is independent of its source. Each reply has an outer record
 * that holds its rows, and optional members separate "not known" from zero or false. Totals are
 * stored next to the rows and nothing here recomputes them. Equality is defaulted and goes through
 * the rows in order, so the same rows in another order compare unequal.
 */
#pragma once
// Payloads of the replies clean_scan, clean_run, optimize_summary,
// optimize_report, startup_list, process_list and advanced_state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vd::ipc {

// basic is the zero value and what a CleanCategory has until its tier is set.
enum class CleanTier : std::uint8_t { basic, deep };
enum class Severity : std::uint8_t { info, warn };
enum class StartupScope : std::uint8_t { user, machine };

struct CleanCategory {
    std::string id;
    std::string label;
    std::string description;
    CleanTier tier = CleanTier::basic;
    // The one flag here that starts true, so a category that must not be run has to be marked
    // false explicitly.
    bool allowed = true;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // Counted apart from files, as a field of its own, so code that shows a category can report
    // what was left out.
    std::uint64_t skipped_recent = 0;
    std::vector<std::string> locations;
    std::vector<std::string> examples;
    friend bool operator==(const CleanCategory&, const CleanCategory&) = default;
};

struct CleanScan {
    std::vector<CleanCategory> categories;
    friend bool operator==(const CleanScan&, const CleanScan&) = default;
};

struct CleanOutcome {
    std::string id;
    std::string label;
    std::uint64_t files_deleted = 0;
    std::uint64_t bytes_freed = 0;
    std::uint64_t skipped_recent = 0;
    // locked and failed are separate counters, so a file should be added to just one of them if
    // the figures are to be summed.
    std::uint64_t locked = 0;
    std::uint64_t failed = 0;
    friend bool operator==(const CleanOutcome&, const CleanOutcome&) = default;
};

struct CleanRunResult {
    std::vector<CleanOutcome> outcomes;
    // Filled in by whoever builds the result, not derived: with two outcomes of 3 and 4 deleted
    // files, this must be set to 7.
    std::uint64_t files_deleted = 0;
    std::uint64_t bytes_freed = 0;
    friend bool operator==(const CleanRunResult&, const CleanRunResult&) = default;
};

struct DiskInfo {
    std::string mount;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

// Tag "kind": apply (the recommendation's id is an optimize_apply action) or
// goto (a page of the interface).
struct SuggestionAction {
    struct Apply {
        friend bool operator==(const Apply&, const Apply&) = default;
    };
    struct Goto {
        std::string page;
        friend bool operator==(const Goto&, const Goto&) = default;
    };
    // Apply is first, so SuggestionAction{} is an Apply. Having no action is expressed by the
    // optional in Recommendation and not by an alternative here.
    std::variant<Apply, Goto> value;
    friend bool operator==(const SuggestionAction&, const SuggestionAction&) = default;
};

struct Recommendation {
    std::string id;
    Severity severity = Severity::info;
    std::string text;
    std::optional<SuggestionAction> action;  // none: nothing to do about it
    friend bool operator==(const Recommendation&, const Recommendation&) = default;
};

struct SystemSummary {
    // May hold NaN, and the defaulted comparison then finds the record unequal even to its own
    // copy.
    float cpu_percent = 0.0f;
    std::uint32_t cpu_cores = 0;
    std::uint64_t mem_total = 0;
    std::uint64_t mem_used = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_used = 0;
    std::uint64_t uptime_secs = 0;
    std::uint32_t process_count = 0;
    std::vector<DiskInfo> disks;
    // nullopt means there is no count, which differs from a count of 0.
    std::optional<std::uint32_t> startup_enabled;
    std::vector<Recommendation> recommendations;
    friend bool operator==(const SystemSummary&, const SystemSummary&) = default;
};

struct ReportItem {
    std::string id;
    // Starts false, so an item counts as failed until it is marked otherwise.
    bool ok = false;
    std::string detail;
    friend bool operator==(const ReportItem&, const ReportItem&) = default;
};

struct OptimizeReport {
    std::vector<ReportItem> items;
    std::uint64_t freed_bytes = 0;
    friend bool operator==(const OptimizeReport&, const OptimizeReport&) = default;
};

struct StartupEntry {
    std::string id;
    std::string name;
    std::string command;
    StartupScope scope = StartupScope::user;
    std::string source;
    bool enabled = false;
    // Three states: true, false, and nullopt when there is no answer. Testing the optional itself
    // only tells whether an answer exists, so the value inside must be read too.
    std::optional<bool> target_exists;
    friend bool operator==(const StartupEntry&, const StartupEntry&) = default;
};

struct StartupList {
    std::vector<StartupEntry> entries;
    friend bool operator==(const StartupList&, const StartupList&) = default;
};

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;  // with pid, identifies the process for process_end
    std::string name;
    std::uint64_t memory = 0;
    float cpu_percent = 0.0f;
    // The trailing underscore is needed because protected is a C++ keyword.
    bool protected_ = false;  // wire name "protected"
    friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

struct ProcessList {
    std::vector<ProcessInfo> processes;
    friend bool operator==(const ProcessList&, const ProcessList&) = default;
};

struct PowerPlan {
    std::string guid;
    std::string name;
    bool active = false;
    friend bool operator==(const PowerPlan&, const PowerPlan&) = default;
};

struct AdvancedState {
    std::vector<PowerPlan> power_plans;
    // Both optionals are independent, so either can be absent while the other is known; a
    // hiberfil_bytes of 0 is a known size.
    std::optional<bool> hibernation_enabled;
    std::optional<std::uint64_t> hiberfil_bytes;
    friend bool operator==(const AdvancedState&, const AdvancedState&) = default;
};

}  // namespace vd::ipc
