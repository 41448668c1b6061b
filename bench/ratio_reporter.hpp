#pragma once
// Google Benchmark's console report that also keeps each benchmark's time per
// iteration, so that a run can print its ratio to the baseline beside it.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vd::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of benchmark `a` over that of `b`, by their function names;
    // none when either did not run.
    std::optional<double> ratio(const std::string& a, const std::string& b) const {
        auto x = times_.find(a), y = times_.find(b);
        if (x == times_.end() || y == times_.end() || y->second <= 0) return std::nullopt;
        return x->second / y->second;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace vd::bench
