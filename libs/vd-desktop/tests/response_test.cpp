// Responses written by the service read back through the desktop's reader,
// and damaged responses fail with their texts and positions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samples.hpp"
#include "vd/desktop/codec.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::desktop {
namespace {

using testing::sample_replies;

// Each sample goes through two forms: the object text the service produces, with three ids, and a
// hand-built array envelope with id 7. Both must give back an equal reply, so neither form may
// lose a field the other keeps.
TEST(ResponseRead, EveryReplyTheServiceWritesReadsBackToTheSameValue) {
    const auto replies = sample_replies();
    // Sized from the variant, so a reply type added to ipc::Reply without a sample fails the check
    // at the end of the test.
    std::vector<bool> seen(std::variant_size_v<decltype(ipc::Reply::value)>);
    for (const auto& reply : replies) {
        seen[reply.value.index()] = true;
        // 0 shows that no id value is taken to mean a missing one, and the largest 64-bit value
        // shows that ids are not rounded on the way.
        for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, testing::u64_max}) {
            const std::string body = ipc::response_text(id, reply);
            SCOPED_TRACE(body);
            auto back = read_response(body);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(back->id, id);
            EXPECT_EQ(back->reply, reply);
        }
        // The array form of the envelope is not the service's: read the exact way.
        std::string array_form = "[7,";
        // write_reply appends to the string it is given, so the "[7," already there stays in
        // front. For Pong the finished text has the shape [7,{"type":"pong"}], with the id first
        // and the reply second.
        ipc::write_reply(reply, array_form);
        array_form.push_back(']');
        SCOPED_TRACE(array_form);
        auto back = read_response(array_form);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->id, 7u);
        EXPECT_EQ(back->reply, reply);
    }
    // Looks at the outer alternative only. The nested unions are checked by the separate test
    // below.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "reply alternative " << i;
}

// The nested replies' samples cover each of their alternatives too.
template <class U>
void expect_every_nested(const std::vector<ipc::Reply>& replies) {
    // U must be a payload type of ipc::Reply with a variant member called value, because both its
    // size and its index are read here.
    std::vector<bool> seen(std::variant_size_v<decltype(U::value)>);
    // get_if gives null for a reply whose payload is not a U, so the other samples are passed over
    // and only the inner index of matching ones is marked.
    for (const auto& r : replies)
        if (const auto* u = std::get_if<U>(&r.value)) seen[u->value.index()] = true;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "alternative " << i;
}

// Keeps the sample list honest for the tests that rely on it: dropping the only sample of, say,
// SecurityReply::Done fails here, although the outer SecurityReply would still count as seen. A
// new nested union needs its own line.
TEST(ResponseRead, SamplesCoverEveryNestedAlternative) {
    const auto replies = sample_replies();
    expect_every_nested<ipc::SecurityReply>(replies);
    expect_every_nested<ipc::RecoverReply>(replies);
    expect_every_nested<ipc::UninstallReply>(replies);
    expect_every_nested<ipc::HistoryReply>(replies);
}

// A body together with the full response, id included, that it must read to.
struct Accepted {
    std::string body;
    ipc::Response expected;
};

// These bodies stray from the text the service writes but must still be accepted: keys in another
// order, unknown keys, arrays in place of objects, a number in place of a kind name, and optional
// fields left out.
TEST(ResponseRead, AcceptsEveryFormTheRulesAllow) {
    using namespace ipc;
    // Must agree with status_fields below. The members not set here keep their defaults, and they
    // match because the text gives zero counts and empty notes and leaves out the mode and the
    // restore summary.
    RecoverStatus status;
    status.phase = RecoverPhase::scanning;
    status.source_label = "C:";
    status.message = "m";
    // Has neither opening nor closing brace, so a case can put tags before or after it and close
    // the object itself.
    const std::string status_fields =
        R"("phase":"scanning","source_label":"C:","done":0,"total":0,"found":0,"message":"m","notes":[])";
    const std::vector<Accepted> cases = {
        {R"({"reply":{"type":"pong"},"id":7})", {7, Reply{Reply::Pong{}}}},
        {R"({"kind":"status",)" + status_fields + R"(,"type":"recover"})", {}},  // replaced below
        {R"({"id":1,"reply":{"type":"done","x":[1,{"y":null}],"type2":true}})",
         {1, Reply{Reply::Done{}}}},
        {R"([5,{"type":"pong"}])", {5, Reply{Reply::Pong{}}}},
        {R"({"id":1,"reply":["pong"]})", {1, Reply{Reply::Pong{}}}},
        {R"({"id":1,"reply":{"type":"history","kind":"done"}})",
         {1, Reply{HistoryReply{HistoryReply::Done{}}}}},
        {R"({"id":1,"reply":{"type":"recover","kind":4,)" + status_fields + "}}",
         {1, Reply{RecoverReply{status}}}},
        {R"({"id":1,"reply":{"type":"status","version":"v","uptime_secs":1}})",
         {1, Reply{ServiceStatus{"v", 1, false}}}},
        {R"({"id":1,"reply":{"type":"status","vers\u0069on":"v","Version":5,"uptime_secs":1}})",
         {1, Reply{ServiceStatus{"v", 1, false}}}},
        {"{\"id\":1,\"reply\":{\"type\":\"pong\"}} \t\r\n", {1, Reply{Reply::Pong{}}}},
        {R"({"id":1,"skip":)" + std::string(500, '[') + std::string(500, ']') +
             R"(,"reply":{"type":"pong"}})",
         {1, Reply{Reply::Pong{}}}},
        {R"({"id":1,"reply":{"type":"done","x":)" + std::string(125, '[') +
             std::string(125, ']') + "}}",
         {1, Reply{Reply::Done{}}}},
        {R"({"id":2,"reply":{"type":"security","kind":"exclusions","paths":[]}})",
         {2, Reply{SecurityReply{SecurityReply::Exclusions{}}}}},
        {R"({"id":1,"reply":{"type":"server","configured":true,"source":"s","kind":"k","message":"m","checked_at":3}})",
         {1, Reply{ServerStatus{true, std::nullopt, "s", std::nullopt, "k", "m", std::nullopt, 3}}}},
        {R"({"id":1,"reply":["status","v",1]})", {1, Reply{ServiceStatus{"v", 1, false}}}},
    };
    // Taken by value because the placeholder case is rewritten in the loop while the list itself
    // is const.
    for (auto c : cases) {
        // Only the second case starts with "kind". It is wrapped into a full response with id 3
        // here, which puts "type" last in the reply, after the kind and the payload fields, so the
        // reader cannot count on meeting the tag first.
        if (c.body.starts_with(R"({"kind")")) {
            c.body = R"({"id":3,"reply":)" + c.body + "}";
            c.expected = {3, Reply{RecoverReply{status}}};
        }
        SCOPED_TRACE(c.body);
        auto r = read_response(c.body);
        ASSERT_TRUE(r) << r.error();
        // Compares the whole response, so a wrong id fails just as a wrong reply does.
        EXPECT_EQ(*r, c.expected);
    }
}

// A body that must fail, with the complete message expected for it, position included.
struct Refused {
    std::string body;
    std::string text;
};

// The messages are compared in full, so wording, quoting and position are all part of what the
// reader promises. A change to any of them has to be made here as well.
TEST(ResponseRead, RefusesWithTheReadersTextAndPosition) {
    // The names stand in the order the reader lists them. A reply type that is added, renamed or
    // moved changes this text, and with it the unknown variant case.
    const std::string reply_names =
        "one of `pong`, `status`, `clean_scan`, `clean_run`, `optimize_summary`, "
        "`optimize_report`, `startup_list`, `process_list`, `advanced_state`, `security`, "
        "`recover`, `uninstall`, `support`, `manage`, `history`, `about`, `server`, `done`, "
        "`error`";
    // Columns count from 1 and point at the last character read; an empty body gives column 0. In
    // {"id":1,"id":2 the first member and its comma end at column 8, so the second key closes at
    // column 12. Tag faults are reported at the tag: "Pong" ends at column 30. For the 126 nested
    // arrays, 35 characters come before the first bracket, so the limit strikes at the last
    // opening one, 35 + 126 = 161.
    const std::vector<Refused> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"id":1})", "missing field `reply` at line 1 column 8"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"reply":{"type":"pong"}})", "missing field `id` at line 1 column 25"},
        {R"({"id":1,"id":2,"reply":{"type":"pong"}})", "duplicate field `id` at line 1 column 12"},
        {R"({"id":1,"reply":{"type":"pong"},"reply":1})",
         "duplicate field `reply` at line 1 column 39"},
        {R"({"id":-1,"reply":{"type":"pong"}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {R"({"id":"1","reply":{"type":"pong"}})",
         "invalid type: string \"1\", expected u64 at line 1 column 9"},
        {R"({"id":1.0,"reply":{"type":"pong"}})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
        {R"("x")", "invalid type: string \"x\", expected struct Response at line 1 column 3"},
        {R"([5])", "invalid length 1, expected struct Response with 2 elements at line 1 column 3"},
        {R"([])", "invalid length 0, expected struct Response with 2 elements at line 1 column 2"},
        {R"([5,{"type":"pong"},1])", "trailing characters at line 1 column 20"},
        {R"([5,{"type":"pong"},])", "trailing comma at line 1 column 20"},
        {R"({"id":1,"reply":{"type":"pong"}} x)", "trailing characters at line 1 column 34"},
        {R"({"id":1,"reply":null})",
         "invalid type: null, expected internally tagged enum Reply at line 1 column 20"},
        {R"({"id":1,"reply":{"type":3}})",
         "invalid type: integer `3`, expected variant identifier at line 1 column 25"},
        {R"({"id":1,"reply":{"type":"Pong"}})",
         "unknown variant `Pong`, expected " + reply_names + " at line 1 column 30"},
        {R"({"id":1,"reply":{"x":1}})", "missing field `type` at line 1 column 23"},
        {R"({"id":1,"reply":{"type":"pong","type":"done"}})",
         "duplicate field `type` at line 1 column 37"},
        {R"({"id":1,"reply":[]})", "missing field `type` at line 1 column 18"},
        // Payload faults surface behind the reply and the response's closing brace.
        {R"({"id":1,"reply":{"type":"status"}})", "missing field `version` at line 1 column 34"},
        {R"({"id":1,"reply":{"type":"status"}  })",
         "missing field `version` at line 1 column 36"},
        {R"({"id":1,"reply":["pong",1]})",
         "invalid length 1, expected 0 elements in sequence at line 1 column 27"},
        {R"({"id":1,"reply":{"type":"recover","kind":9}})",
         "invalid value: integer `9`, expected variant index 0 <= i < 9 at line 1 column 44"},
        {R"({"id":1,"reply":{"type":"security"}})", "missing field `kind` at line 1 column 36"},
        {R"({"id":1,"reply":{"type":"security","kind":"x"}})",
         "unknown variant `x`, expected one of `status`, `path_info`, `quarantined`, "
         "`quarantine_list`, `exclusions`, `history`, `updated`, `done` at line 1 column 47"},
        {R"({"id":1,"reply":{"type":"security","kind":true}})",
         "invalid type: boolean `true`, expected variant identifier at line 1 column 48"},
        {R"({"id":1,"reply":{"type":"security","kind":"exclusions","paths":[],"paths":[]}})",
         "duplicate field `paths` at line 1 column 78"},
        {R"({"id":1,"reply":{"type":"uninstall","kind":"apps"}})",
         "missing field `items` at line 1 column 51"},
        {R"({"id":1,"reply":{"type":"error","code":"x"}})",
         "missing field `message` at line 1 column 44"},
        {R"({"id":1,"reply":{"type":"status","version":"v","uptime_secs":4294967296.0}})",
         "invalid type: floating point `4294967296.0`, expected u64 at line 1 column 75"},
        {R"({"id":1,"reply":{"type":"clean_scan","categories":{}}})",
         "invalid type: map, expected a sequence at line 1 column 54"},
        {R"({"id":1,"reply":{"type":"recover","kind":"volumes","items":[)"
         R"({"letter":"C:","label":"","fs":"","total":0,"free":0,"kind":""},)"
         R"({"letter":"D:","label":"","fs":"","total":0,"free":0,"kind":""},)"
         R"({"label":"","fs":"","total":0,"free":0,"kind":""}]}})",
         "missing field `letter` at line 1 column 240"},
        {R"({"id":1,"reply":{"type":"recover","kind":"status","phase":0}})",
         "invalid type: integer `0`, expected string or map at line 1 column 61"},
        {R"({"id":1,"reply":{"type":"done","x":)" + std::string(126, '[') +
             std::string(126, ']') + "}}",
         "recursion limit exceeded at line 1 column 161"},
        {"{\"id\":1,\n\"reply\":{\"type\":\"status\"}\n}",
         "missing field `version` at line 3 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = read_response(c.body);
        // Must come before the next line, because error() may be read only when no value is held.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
}

// The service's own form is read straight from the text; every other form,
// and every fault, the exact way. Both must give the same answer.
TEST(ResponseRead, TheQuickWayGivesTheExactWaysAnswer) {
    // Left without its closing brace so that a case can either close the record or first add an
    // unknown field to it.
    const std::string process = R"({"pid":1,"start_time":2,"name":"n","memory":3,"cpu_percent":1.5,"protected":false)";
    // Gives n opening brackets followed by n closing ones: deep(2) is [[]].
    auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // No expected results are listed, since only agreement counts. The pairs sit on both sides of
    // the nesting limit: two objects and 125 arrays make 127 levels, and inside a process record
    // two objects, the list, the record and 123 arrays make 127 too, so one more array reaches 128
    // in either place. Other cases repeat a tag or field after the payload, put the tag behind its
    // fields, or use number, map and array forms in nested records.
    std::vector<std::string> bodies = {
        R"({"id":1,"reply":{"type":"process_list","processes":[)" + process + "}]}}",
        R"({"id":1,"reply":{"type":"process_list","processes":[)" + process + R"(,"x":)" +
            deep(123) + "}]}}",
        R"({"id":1,"reply":{"type":"process_list","processes":[)" + process + R"(,"x":)" +
            deep(124) + "}]}}",
        R"({"id":1,"reply":{"type":"process_list","x":)" + deep(125) + R"(,"processes":[]}})",
        R"({"id":1,"reply":{"type":"process_list","x":)" + deep(126) + R"(,"processes":[]}})",
        R"({"id":1,"reply":{"type":"process_list","processes":[],"type":"pong"}})",
        R"({"id":1,"reply":{"type":"process_list","processes":[],"kind":"pong"}})",
        R"({"id":1,"reply":{"type":"security","kind":"exclusions","paths":[],"kind":"done"}})",
        R"({"id":1,"reply":{"type":"security","kind":"exclusions","paths":[],"type":"done"}})",
        R"({"id":1,"reply":{"type":"security","kind":"done","type":"done"}})",
        R"({"id":1,"reply":{"type":"security","kind":"done","x":)" + deep(126) + "}}",
        R"({"id":1,"reply":{"type":"security","kind":4,"paths":["a"]}})",
        R"({"id":1,"reply":{"type":"security","paths":["a"],"kind":"exclusions"}})",
        R"({"id":1,"reply":{"type":"error","code":"c","message":"m","code":"d"}})",
        R"({"id":1,"reply":{"type":"status","version":"v","uptime_secs":1},"id":2})",
        R"({"id":1,"reply":{"type":"status","version":"v","uptime_secs":1},"reply":1})",
        R"({"id":1,"reply":{"type":"status","version":"v","uptime_secs":1}}])",
        R"({"id":1,"reply":{"type":"status","version":"v","uptime_secs":-1}})",
        R"({"id":1,"reply":{"type":"optimize_summary","cpu_percent":1,"cpu_cores":1,"mem_total":1,"mem_used":1,"swap_total":1,"swap_used":1,"uptime_secs":1,"process_count":1,"disks":[],"startup_enabled":null,"recommendations":[{"id":"r","severity":"info","text":"t","action":{"kind":1,"page":"p"}}]}})",
        R"({"id":1,"reply":{"type":"recover","kind":"status","phase":{"idle":{}},"source_label":"C:","done":0,"total":0,"found":0,"message":"","notes":[]}})",
        R"({"id":1,"reply":{"type":"uninstall","kind":"apps","items":[["a","n","p","v",null,null,null,"s",true,false]]}})",
        R"({"id":1,"x":)" + deep(300) + R"(,"reply":{"type":"pong","y":1}})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        auto quick = read_response(body);
        // The service library's reader is the reference. Its error is an object with a text()
        // method, whereas the desktop reader's error is compared as a string directly.
        auto exact = ipc::read_response(body);
        // The message is built only when the two disagree, and then exactly one side has failed.
        // Choosing by quick therefore reads the error from the side that has one.
        ASSERT_EQ(quick.has_value(), exact.has_value())
            << (quick ? exact.error().text() : quick.error());
        // When both fail, the texts must match as well, position included, so that a user sees the
        // same message whichever way the body was read.
        if (quick)
            EXPECT_EQ(*quick, *exact);
        else
            EXPECT_EQ(quick.error(), exact.error().text());
    }
}

// The body holds 100,000 small records, so a reader that stopped early, capped the list or dropped
// entries would show up in the count or in the last number.
TEST(ResponseRead, ReadsALongListWhole) {
    std::string body = R"({"id":1,"reply":{"type":"recover","kind":"disks","items":[)";
    constexpr std::size_t count = 100'000;
    for (std::size_t i = 0; i < count; ++i) {
        // Puts a comma before each record but the first, since a trailing comma would be refused.
        // The list starts {"number":0,"size":1},{"number":1,"size":1}.
        if (i) body.push_back(',');
        body.append(R"({"number":)").append(std::to_string(i)).append(R"(,"size":1})");
    }
    body.append("]}}");
    auto r = read_response(body);
    ASSERT_TRUE(r) << r.error();
    // Two steps, because the disks are an alternative of RecoverReply, which is itself an
    // alternative of Reply. std::get throws if either level holds something else, and that fails
    // the test.
    const auto& disks = std::get<ipc::RecoverReply::Disks>(
                            std::get<ipc::RecoverReply>(r->reply.value).value)
                            .items;
    // Asserted first because back() on an empty vector is undefined. The numbers start at 0, so
    // the last one is 99,999.
    ASSERT_EQ(disks.size(), count);
    EXPECT_EQ(disks.back().number, count - 1);
}

}  // namespace
}  // namespace vd::desktop
