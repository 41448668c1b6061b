// A request of every method written and read back, from the text and as a
// buffered call.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vd/ipc/codec.hpp"
#include "vd/ipc/codec_units.hpp"
#include "vd/json/reader.hpp"

namespace vd::ipc {
namespace {

// Each request takes two paths: read_request works directly on the text, while the second half
// parses the text into a value and reads only the call from it. Both must give back what was
// written.
TEST(RoundTrip, RequestsOfEveryMethod) {
    // Ids differ so that a mismatch can be traced to its row. Security and recovery calls appear
    // twice, the later rows with an empty last member.
    const std::vector<Request> requests = {
        {1, Call{Call::Ping{}}},
        {2, Call{Call::Status{}}},
        {3, Call{Call::CleanScan{}}},
        {4, Call{Call::CleanRun{{"a", "b"}}}},
        {5, Call{Call::OptimizeSummary{}}},
        {6, Call{Call::OptimizeApply{{"clean_temp"}}}},
        {7, Call{Call::StartupList{}}},
        {8, Call{Call::StartupSet{"id", true}}},
        {9, Call{Call::ProcessList{}}},
        {10, Call{Call::ProcessEnd{7, 8}}},
        {11, Call{Call::AdvancedState{}}},
        {12, Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetPowerPlan{"g"}}}}},
        {13, Call{SecurityCall{SecurityCall::Quarantine{{"d"}}}}},
        {14, Call{RecoverCall{RecoverCall::ScanStart{{SourceKind::image, "D:\\i", 1, true, 2},
                                                     RecoverMode::deep}}}},
        {15, Call{UninstallCall{UninstallCall::Remove{{"l"}}}}},
        {16, Call{SupportCall{SupportCall::Create{"s", "b\n"}}}},
        {17, Call{ManageCall{ManageCall::Set{true, false, 3}}}},
        {18, Call{HistoryCall{HistoryCall::List{OpQuery{"t", {}, "failed", 1, {}, 2, 3}}}}},
        {19, Call{Call::About{}}},
        {20, Call{ServerCall{ServerCall::Set{"https://s"}}}},
        {21, Call{RecoverCall{RecoverCall::Results{1, 2, {}}}}},
        {22, Call{SecurityCall{SecurityCall::ScanStart{ScanKind::quick, {}}}}},
    };
    // One flag per alternative of Call. Nested calls such as RecoverCall count once, so their own
    // alternatives are not checked for completeness.
    std::vector<bool> seen(std::variant_size_v<decltype(Call::value)>);
    for (const auto& request : requests) {
        seen[request.call.value.index()] = true;
        std::string text;
        write_request(request, text);
        auto back = read_request(text);
        ASSERT_TRUE(back) << text << ": " << back.error().text();
        EXPECT_EQ(*back, request) << text;
        // The call held as a buffered value reads the same.
        auto value = json::parse(text);
        ASSERT_TRUE(value);
        Call call;
        // The call is taken by position, as the second member of the object, so this depends on
        // write_request placing one member before it. Reordering the written members would break
        // this step even if read_request still worked.
        auto s = json::from_value(value->as_object()[1].value, call);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(call, request.call);
    }
    // Checked after the loop, once every request has set its flag; a new method without a sample
    // is reported by its index.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "method " << i;
}

}  // namespace
}  // namespace vd::ipc
