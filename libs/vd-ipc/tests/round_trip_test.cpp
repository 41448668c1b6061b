// Every reply written and read back from a buffered value gives the original.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "round_trip_cases.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/json/reader.hpp"

namespace vd::ipc {
namespace {

using testing::expect_round_trips;
using testing::tricky;

// The plain replies, status, about, server, support, management and history,
// with optional values both present and absent and texts that need escaping;
// each feature's replies are sampled in round_trip_<feature>_test.cpp.
std::vector<Reply> sample_replies() {
    OpRecord op{"1-ab", 1, 2, "clean", "Limpieza", "completed", tricky, {}, "C:\\"};
    OpRecord running{"2-cd", 3, {}, "recovery", "Recuperación", "running", "", "boom", {}};

    return {
        Reply{Reply::Pong{}},
        Reply{ServiceStatus{"0.1.0", 18446744073709551615ull, true}},
        Reply{SupportReply{R"({"a":[1,"\n"]})", "https://s"}},
        Reply{ManageState{{true, false, 90}, 5, {{1, "k", false, "d"}}}},
        Reply{HistoryReply{OpPage{2, {op, running}}}},
        Reply{HistoryReply{op}},
        Reply{HistoryReply{HistoryReply::Done{}}},
        Reply{AboutInfo{"d", "o", "v", "b", "a", "u", "c", 4, 5, 6, {{"C:\\", "NTFS", 1, 2, false}},
                        "1", "2", 3, true, true, {{"n", "s", "d"}}, 7, 8}},
        Reply{AboutInfo{}},
        Reply{ServerStatus{true, "https://s", "file", false, "unreachable", "m", 12, 13}},
        Reply{Reply::Done{}},
        error_reply(vd::ErrorCode::internal, tricky),
    };
}

TEST(RoundTrip, EveryReplyReadsBackFromItsBufferedValue) {
    const auto replies = sample_replies();
    // Every alternative of Reply is among the samples, here or in a feature's file.
    std::vector<bool> seen(std::variant_size_v<decltype(Reply::value)>);
    for (const auto& r : replies) seen[r.value.index()] = true;
    for (const Reply& elsewhere :
         {Reply{CleanScan{}}, Reply{CleanRunResult{}}, Reply{SystemSummary{}}, Reply{OptimizeReport{}},
          Reply{StartupList{}}, Reply{ProcessList{}}, Reply{AdvancedState{}},  // round_trip_optimize_test
          Reply{SecurityReply{}},                                              // round_trip_security_test
          Reply{RecoverReply{}}, Reply{UninstallReply{}}})                     // round_trip_recover_test
        seen[elsewhere.value.index()] = true;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "alternative " << i;

    expect_round_trips(replies);
}

TEST(RoundTrip, OpRecordLines) {
    for (const auto& reply : sample_replies()) {
        const auto* history = std::get_if<HistoryReply>(&reply.value);
        if (!history) continue;
        const auto* page = std::get_if<OpPage>(&history->value);
        if (!page) continue;
        for (const auto& record : page->entries) {
            std::string line;
            write_op_record(record, line);
            auto back = read_op_record(line);
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(*back, record);
        }
    }
}

}  // namespace
}  // namespace vd::ipc
