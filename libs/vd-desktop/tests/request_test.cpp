// Calls the desktop writes read in the service to the same call, and the
// request texts are the fixed ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samples.hpp"
#include "vd/desktop/codec.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::desktop {
namespace {

using namespace vd::ipc;
using testing::tricky;
using testing::u32_max;
using testing::u64_max;

// A new operation needs its own entry here. The round-trip test below notices a missing
// alternative of Call itself, but it looks only at the outer index, so a missing alternative
// inside SecurityCall, RecoverCall or another nested union goes unreported. Calls with optional or
// list fields tend to appear twice, once filled and once empty, as CleanRun and ServerCall::Set
// do.
std::vector<Call> sample_calls() {
    // Differs from OpQuery{} in its fields: a default query is written with five nulls, offset 0
    // and limit 50, as the fixed text further down shows. Here from is a present 0, which must not
    // turn into null, and limit is 0, which must not turn back into 50.
    OpQuery filtered{tricky, "clean", "ok", 0, u64_max, u32_max, 0};
    return {
        Call{Call::Ping{}},
        Call{Call::Status{}},
        Call{Call::CleanScan{}},
        Call{Call::CleanRun{{"temp", tricky}}},
        Call{Call::CleanRun{}},
        Call{Call::OptimizeSummary{}},
        Call{Call::OptimizeApply{{"a"}}},
        Call{Call::StartupList{}},
        Call{Call::StartupSet{"s1", true}},
        Call{Call::ProcessList{}},
        Call{Call::ProcessEnd{u32_max, u64_max}},
        Call{Call::AdvancedState{}},
        Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetPowerPlan{"guid"}}}},
        Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetHibernation{false}}}},
        Call{SecurityCall{SecurityCall::Status{}}},
        Call{SecurityCall{SecurityCall::CheckPath{tricky}}},
        Call{SecurityCall{SecurityCall::ScanStart{ScanKind::custom, "D:\\Fotos"}}},
        Call{SecurityCall{SecurityCall::ScanStart{ScanKind::quick, std::nullopt}}},
        Call{SecurityCall{SecurityCall::ScanCancel{}}},
        Call{SecurityCall{SecurityCall::Quarantine{{"a", "b"}}}},
        Call{SecurityCall{SecurityCall::QuarantineList{}}},
        Call{SecurityCall{SecurityCall::Restore{"q"}}},
        Call{SecurityCall{SecurityCall::DeleteQuarantined{"q"}}},
        Call{SecurityCall{SecurityCall::ExclusionList{}}},
        Call{SecurityCall{SecurityCall::ExclusionAdd{"C:\\x"}}},
        Call{SecurityCall{SecurityCall::ExclusionRemove{"C:\\x"}}},
        Call{SecurityCall{SecurityCall::History{}}},
        Call{SecurityCall{SecurityCall::RealtimeSet{true}}},
        Call{SecurityCall{SecurityCall::Update{}}},
        Call{RecoverCall{RecoverCall::Volumes{}}},
        Call{RecoverCall{RecoverCall::Disks{}}},
        Call{RecoverCall{RecoverCall::BinList{"C:"}}},
        Call{RecoverCall{RecoverCall::BinRestore{"C:", {"$R1"}, "E:\\", true}}},
        Call{RecoverCall{RecoverCall::ScanStart{Source{SourceKind::disk, "0", u64_max, true, 1},
                                                RecoverMode::partitions}}},
        Call{RecoverCall{RecoverCall::ScanStart{Source{SourceKind::image, tricky, 0, false, 0},
                                                RecoverMode::deleted}}},
        Call{RecoverCall{RecoverCall::Status{}}},
        Call{RecoverCall{RecoverCall::Cancel{}}},
        Call{RecoverCall{RecoverCall::Results{0, u32_max, tricky}}},
        Call{RecoverCall{RecoverCall::Results{u32_max, 0, std::nullopt}}},
        Call{RecoverCall{RecoverCall::PartitionList{}}},
        Call{RecoverCall{RecoverCall::Restore{{}, "E:\\", false}}},
        Call{RecoverCall{RecoverCall::Preview{"7"}}},
        Call{UninstallCall{UninstallCall::List{}}},
        Call{UninstallCall{UninstallCall::Command{"{A}", true}}},
        Call{UninstallCall{UninstallCall::Leftovers{"{A}"}}},
        Call{UninstallCall{UninstallCall::LeftoversByName{""}}},
        Call{UninstallCall{UninstallCall::Remove{{"l1", "l2"}}}},
        Call{SupportCall{SupportCall::List{}}},
        Call{SupportCall{SupportCall::Get{"t1"}}},
        Call{SupportCall{SupportCall::Create{"Asunto", tricky}}},
        Call{SupportCall{SupportCall::Reply{"t1", "Gracias"}}},
        Call{SupportCall{SupportCall::Remote{"t1", true, false}}},
        Call{ManageCall{ManageCall::Get{}}},
        Call{ManageCall{ManageCall::Set{true, false, u32_max}}},
        Call{ManageCall{ManageCall::RunNow{}}},
        Call{HistoryCall{HistoryCall::List{OpQuery{}}}},
        Call{HistoryCall{HistoryCall::List{filtered}}},
        Call{HistoryCall{HistoryCall::Get{"op-1"}}},
        Call{HistoryCall{HistoryCall::Clear{}}},
        Call{Call::About{}},
        Call{ServerCall{ServerCall::Check{}}},
        Call{ServerCall{ServerCall::Set{std::nullopt}}},
        Call{ServerCall{ServerCall::Set{"https://x"}}},
    };
}

TEST(RequestWrite, EveryCallReadsInTheServiceToTheSameCall) {
    // One flag per alternative of the variant. decltype names the member without an object, so the
    // vector grows by itself when Call gains an alternative, and the loop at the end then asks for
    // a sample of it.
    std::vector<bool> seen(std::variant_size_v<decltype(Call::value)>);
    for (const auto& call : sample_calls()) {
        seen[call.value.index()] = true;
        // 1 is the plain case. 18446744073709551615 lies far above 2^53, so it would come back
        // changed if the writer or the reader passed ids through a double.
        for (std::uint64_t id : {std::uint64_t{1}, u64_max}) {
            // A new string for each id, so the reader is given exactly one request and nothing
            // left over from the previous round.
            std::string body;
            desktop::write_request(Request{id, call}, body);
            SCOPED_TRACE(body);
            auto back = read_request(body);
            // ASSERT leaves the test on a failed read, since back may be dereferenced below only
            // when it holds a value. The trace set above adds the request text to the failure
            // message.
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(back->id, id);
            EXPECT_EQ(back->call, call);
        }
    }
    // Runs after the samples have been through the round trip. The number printed is the position
    // in the variant, counted from 0 in declaration order, of the alternative that sample_calls
    // leaves out.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "call alternative " << i;
}

// A round trip alone would still pass if writer and reader changed together, so these cases pin
// the bytes. They fix the key order, the absence of spaces, and the tags: "method" with "params"
// on the outside, "op" inside a nested call, and no "params" at all for ping.
TEST(RequestWrite, WritesTheFixedText) {
    struct Case {
        Request request;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{1, Call{Call::Ping{}}}, R"({"id":1,"call":{"method":"ping"}})"},
        {{1, Call{SecurityCall{SecurityCall::ScanStart{ScanKind::custom, "D:\\Fotos"}}}},
         R"({"id":1,"call":{"method":"security","params":{"op":"scan_start","kind":"custom","path":"D:\\Fotos"}}})"},
        {{1, Call{HistoryCall{HistoryCall::List{OpQuery{}}}}},
         R"({"id":1,"call":{"method":"history","params":{"op":"list","query":{"text":null,"section":null,"status":null,"from":null,"to":null,"offset":0,"limit":50}}}})"},
        {{1, Call{RecoverCall{RecoverCall::ScanStart{Source{SourceKind::volume, "E:"},
                                                     RecoverMode::deep}}}},
         R"({"id":1,"call":{"method":"recover","params":{"op":"scan_start","source":{"kind":"volume","target":"E:","offset":0,"from_backup":false,"size":0},"mode":"deep"}}})"},
        {{1, Call{Call::AdvancedApply{AdvancedAction{AdvancedAction::SetHibernation{false}}}}},
         R"({"id":1,"call":{"method":"advanced_apply","params":{"action":{"action":"set_hibernation","enabled":false}}}})"},
        {{u64_max, Call{Call::ProcessEnd{4, 0}}},
         R"({"id":18446744073709551615,"call":{"method":"process_end","params":{"pid":4,"start_time":0}}})"},
        {{2, Call{ServerCall{ServerCall::Set{}}}},
         R"({"id":2,"call":{"method":"server","params":{"op":"set","url":null}}})"},
        {{3, Call{SecurityCall{SecurityCall::Quarantine{}}}},
         R"({"id":3,"call":{"method":"security","params":{"op":"quarantine","ids":[]}}})"},
        {{4, Call{SecurityCall{SecurityCall::CheckPath{"a\"\\\t\n\x1f\x7fñ/"}}}},
         "{\"id\":4,\"call\":{\"method\":\"security\",\"params\":{\"op\":\"check_path\",\"path\":"
         "\"a\\\"\\\\\\t\\n\\u001f\x7fñ/\"}}}"},
    };
    for (const auto& c : cases) {
        std::string body;
        desktop::write_request(c.request, body);
        // Compares whole strings, so a reordered key or an added space fails even though the JSON
        // would mean the same.
        EXPECT_EQ(body, c.text);
    }
}

}  // namespace
}  // namespace vd::desktop
