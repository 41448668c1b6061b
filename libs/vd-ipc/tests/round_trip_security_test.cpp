// Every security reply kind written and read back gives the original.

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

// Detections are built first and reused at several depths: in the progress, and in the status that
// holds that progress. One default status covers the empty case.
TEST(RoundTrip, SecurityRepliesReadBack) {
    Detection d{"d1", tricky, "EICAR", "yara", "ab", 68, 1766000000, DetectionState::quarantined};
    // The counterpart of the detection above: its fifth member is left empty and its numbers are
    // zero, so the pair covers both forms.
    Detection e{"d2", "x", "t", "e", {}, 0, 0, DetectionState::failed};
    ScanProgress progress{ScanState::cancelled, ScanKind::full, 1, 2, 3, 4, "s", tricky, {d, e}, "m"};
    const std::vector<Reply> replies = {
        Reply{SecurityReply{SecurityStatus{{{"yara", "Y", true, "d"}}, true, 7, 1, 2, 3, progress, {d}}}},
        Reply{SecurityReply{SecurityStatus{}}},
        Reply{SecurityReply{PathInfo{tricky, true, true, false, true, {}, "k"}}},
        Reply{SecurityReply{QuarantineResult{{"a"}, {{"b", "r"}}}}},
        Reply{SecurityReply{SecurityReply::QuarantineList{{{"q", "p", "t", "e", 1, 2}}}}},
        Reply{SecurityReply{SecurityReply::Exclusions{{tricky, "D:\\"}}}},
        Reply{SecurityReply{SecurityReply::History{{{1, "a", "p", "t", "e", "s"}}}}},
        Reply{SecurityReply{UpdateResult{true, {}, "m"}}},
        Reply{SecurityReply{SecurityReply::Done{}}},
    };
    std::vector<SecurityReply> kinds;
    // std::get throws if a reply holds another kind, so each entry in the list above must be a
    // SecurityReply.
    for (const auto& r : replies) kinds.push_back(std::get<SecurityReply>(r.value));
    // Fails for any alternative of SecurityReply without a sample, naming its index.
    expect_every_alternative(kinds);
    expect_round_trips(replies);
}

}  // namespace
}  // namespace vd::ipc
