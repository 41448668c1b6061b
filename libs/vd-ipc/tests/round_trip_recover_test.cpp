// Every recovery and uninstaller reply kind written and read back gives the original.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "round_trip_cases.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::ipc {
namespace {

using testing::expect_every_alternative;
using testing::expect_round_trips;
using testing::tricky;

// The samples serve two checks: that each alternative of both nested unions appears at least once,
// and that each reply survives the trip. A new alternative in either union fails the first check
// until a sample is added below.
TEST(RoundTrip, RecoveryAndUninstallerRepliesReadBack) {
    // Used twice, as a reply of its own and nested inside a RecoverStatus, so both placements are
    // read back.
    RestoreSummary summary{"E:\\r", {{"r1", "E:\\r\\a", 1}}, {{"r2", "no"}}, 1};
    // The Bin and Results samples carry the smallest and largest signed 64-bit values. The
    // smallest is spelled as a subtraction because 9223372036854775808 does not fit in a long long
    // before the minus sign is applied. Second entries leave optional members empty, and a default
    // RecoverStatus covers the bare case.
    const std::vector<Reply> replies = {
        Reply{RecoverReply{RecoverReply::Volumes{{{"C", "l", "NTFS", 1, 2, "fixed"}}}}},
        Reply{RecoverReply{RecoverReply::Disks{{{3, 4}}}}},
        Reply{RecoverReply{RecoverReply::Bin{{{"$R", "n", "p", 1, -9223372036854775807LL - 1, true},
                                              {"$S", "m", "q", 2, {}, false}}}}},
        Reply{RecoverReply{summary}},
        Reply{RecoverReply{RecoverStatus{RecoverPhase::restoring, RecoverMode::partitions, "s", 1, 2, 3,
                                         "m", summary, {"n"}}}},
        Reply{RecoverReply{RecoverStatus{}}},
        Reply{RecoverReply{RecoverReply::Results{5, {{"i", "n", "p", 1, 9223372036854775807LL, "h", 200,
                                                      "c", "note"},
                                                     {"j", "m", "q", 2, {}, "h", 0, "c", {}}}}}},
        Reply{RecoverReply{RecoverReply::Partitions{{{1, 2, "NTFS", true, false, "n"}}}}},
        Reply{RecoverReply{PreviewDto{"hex", "00 01", "n"}}},
        Reply{RecoverReply{RecoverReply::Done{}}},
        Reply{UninstallReply{UninstallReply::Apps{{{"i", "n", "p", "v", "l", 10, "20240101", "user", true, true},
                                                   {"j", "m", "q", "w", {}, {}, {}, "machine", false, false}}}}},
        Reply{UninstallReply{CommandDto{"a", "p", "x y"}}},
        Reply{UninstallReply{LeftoversDto{"a", true, {{"l", "k", "t", "v", "c", 1, "g", "w"}}}}},
        Reply{UninstallReply{RemoveSummary{{"l"}, {{"m", "t", "r"}}, 3, "dir"}}},
    };
    std::vector<RecoverReply> recovery;
    std::vector<UninstallReply> uninstaller;
    // The list mixes two outer kinds, and get_if gives null for the one not held, so each reply
    // lands in exactly one of the vectors.
    for (const auto& r : replies) {
        if (const auto* k = std::get_if<RecoverReply>(&r.value)) recovery.push_back(*k);
        if (const auto* k = std::get_if<UninstallReply>(&r.value)) uninstaller.push_back(*k);
    }
    expect_every_alternative(recovery);
    expect_every_alternative(uninstaller);
    // A failed ASSERT inside the helper returns from the helper, leaving the replies after the
    // failing one unchecked.
    expect_round_trips(replies);
}

}  // namespace
}  // namespace vd::ipc
