// Every cleaning and optimisation reply written and read back gives the original.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "round_trip_cases.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::ipc {
namespace {

using testing::expect_round_trips;
using testing::tricky;

// Each reply goes through expect_round_trips, which writes it, parses the text, reads it back and
// compares, then repeats the trip as a whole response. Whether every kind of Reply has a sample is
// not checked here.
TEST(RoundTrip, CleaningAndOptimisationRepliesReadBack) {
    // The largest 32-bit and 64-bit unsigned values must keep every digit, which a double could
    // not do for 18446744073709551615. 0.1f has no exact binary form, so its text needs enough
    // digits to give the same float.
    expect_round_trips({
        Reply{CleanScan{{{"temp", "T", tricky, CleanTier::deep, true, 1, 2, 3, {"a"}, {"b", "c"}}}}},
        Reply{CleanRunResult{{{"temp", "T", 1, 2, 3, 4, 5}}, 6, 7}},
        Reply{SystemSummary{33.25f, 8, 1, 2, 3, 4, 5, 6, {{"C:\\", 1, 2}}, 3,
                            {{"a", Severity::warn, "x", SuggestionAction{SuggestionAction::Apply{}}},
                             {"b", Severity::info, "y", SuggestionAction{SuggestionAction::Goto{"clean"}}},
                             {"c", Severity::info, "z", {}}}}},
        Reply{OptimizeReport{{{"clean_temp", true, "ok"}}, 9}},
        Reply{StartupList{{{"i", "n", "c", StartupScope::machine, "s", true, false},
                           {"j", "m", "d", StartupScope::user, "t", false, {}}}}},
        Reply{ProcessList{{{4294967295u, 18446744073709551615ull, "p", 1, 0.1f, true},
                           {1, 2, "q", 3, 100.0f, false}}}},
        Reply{AdvancedState{{{"g", "n", true}}, true, 5}},
        Reply{AdvancedState{}},
    });
}

}  // namespace
}  // namespace vd::ipc
