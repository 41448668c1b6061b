/*
 * Checks the security history, a file with one JSON object per line, from the text of a single
 * entry up to eight threads appending at once. Most tests seed history.jsonl with raw text, call
 * the append and read functions on the fixture's folder, then look at the file's lines or the
 * parsed entries. The file runs from oldest to newest, while reading gives the newest first. The
 * seeded entries carry rising numbers in `at`, so the expected first and last entries can be found
 * by counting.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "security_fixture.hpp"
#include "vd/security/history.hpp"

namespace vd::security {
namespace {

using vd::ipc::HistoryEntry;

HistoryEntry entry(std::uint64_t at, std::string path = "C:\\x.exe") {
    return {at, "detected", std::move(path), "Veldrin.EICAR_Test_File", "veldrin", "scan"};
}

// A final line feed adds no empty element, so "a\nb" and "a\nb\n" both give two lines, while a
// blank line in the middle counts as one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct LineCase {
    std::string_view line;
    bool readable;
};

TEST(HistoryLine, IsCompactInKeyOrderAndReadStrictly) {
    EXPECT_EQ(history_line(entry(5)),
              R"({"at":5,"action":"detected","path":"C:\\x.exe","threat":"Veldrin.EICAR_Test_File","engine":"veldrin","source":"scan"})");
    const LineCase cases[] = {
        {R"({"at":5,"action":"a","path":"p","threat":"t","engine":"e","source":"s"})", true},
        {R"({"source":"s","engine":"e","threat":"t","path":"p","action":"a","at":5})", true},
        {R"({"at":5,"action":"a","path":"p","threat":"t","engine":"e","source":"s","extra":[1]})", true},
        {R"( {"at":5,"action":"a","path":"p","threat":"t","engine":"e","source":"s"} )", true},
        {R"({"at":5,"action":"a","path":"p","threat":"t","engine":"e"})", false},
        {R"({"at":"5","action":"a","path":"p","threat":"t","engine":"e","source":"s"})", false},
        {R"({"at":-5,"action":"a","path":"p","threat":"t","engine":"e","source":"s"})", false},
        {R"({"at":5,"at":5,"action":"a","path":"p","threat":"t","engine":"e","source":"s"})", false},
        {R"({"at":5,"action":"a","path":"p","threat":"t","engine":"e","source":"s"}x)", false},
        {"{\"at\":5,\"action\":\"a\",\"path\":\"\xff\",\"threat\":\"t\",\"engine\":\"e\",\"source\":\"s\"}", false},
        {"", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_history_line(c.line).has_value(), c.readable) << c.line;
}

using History = test::SecurityFolderTest;

TEST_F(History, FirstAppendCreatesOneLine) {
    EXPECT_TRUE(read_security_history(*folder).empty());
    append_security_history(*folder, "quarantined", "C:\\a.exe", "Veldrin.Test_Sample", "veldrin", "manual");
    const auto text = read("history.jsonl");
    ASSERT_EQ(lines_of(text).size(), 1u);
    EXPECT_EQ(text.back(), '\n');
    auto got = read_security_history(*folder);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].action, "quarantined");
    EXPECT_EQ(got[0].source, "manual");
    // The call takes no time, so the stamp is set inside it. The bound is in seconds and lies in
    // November 2023, so a zero stamp fails.
    EXPECT_GT(got[0].at, 1'700'000'000u);
}

TEST_F(History, ReadsTheNewest200NewestFirstSkippingBadLines) {
    std::string text;
    for (std::uint64_t i = 1; i <= 500; ++i) {
        // Odd entries end in "\n" and even ones in "\r\n". After each 50th entry come a blank
        // line, an object with too few keys and bytes that are not UTF-8. If these counted towards
        // the 200, the oldest entry returned would be newer than 500 - 200 + 1 = 301.
        text += history_line(entry(i)) + (i % 2 ? "\n" : "\r\n");
        if (i % 50 == 0) text += "\n{\"at\":1}\n\xff\xfe garbage\n";
    }
    write("history.jsonl", text);
    auto got = read_security_history(*folder);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got.front().at, 500u);
    EXPECT_EQ(got.back().at, 301u);
}

TEST_F(History, TextAfterTheLastLineFeedIsALine) {
    write("history.jsonl", history_line(entry(1)) + "\n" + history_line(entry(2)));
    auto got = read_security_history(*folder);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at, 2u);
}

TEST_F(History, AnUnterminatedLastLineNeverSwallowsTheNextEntry) {
    write("history.jsonl", history_line(entry(1)) + "\n" + history_line(entry(2)));
    // The append has to end the open line first. Otherwise entries 2 and 3 would share one line,
    // which the strict reader refuses, and both would be lost.
    append_history_entry(*folder, entry(3));
    const auto lines = lines_of(read("history.jsonl"));
    ASSERT_EQ(lines.size(), 3u);
    auto got = read_security_history(*folder);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].at, 3u);
    EXPECT_EQ(got[1].at, 2u);
}

TEST_F(History, TrimsPast2000LinesToTheNewest1000) {
    std::string text;
    for (std::uint64_t i = 1; i <= 1999; ++i) text += history_line(entry(i)) + "\n";
    text += "\n";  // a blank line counts as a line
    write("history.jsonl", text);
    // This makes 2001 lines. The 1000 kept are entry 2001, the blank line and 998 older entries,
    // 1999 down to 1002.
    append_history_entry(*folder, entry(2001));
    auto lines = lines_of(read("history.jsonl"));
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.back(), history_line(entry(2001)));
    EXPECT_EQ(lines.front(), history_line(entry(1002)));
    EXPECT_FALSE(exists("history.jsonl.tmp"));
    append_history_entry(*folder, entry(2002));
    EXPECT_EQ(lines_of(read("history.jsonl")).size(), 1001u);
}

TEST_F(History, TwoThousandLinesAreNotTrimmed) {
    std::string text;
    for (std::uint64_t i = 1; i <= 1999; ++i) text += history_line(entry(i)) + "\n";
    write("history.jsonl", text);
    // 1999 + 1 is exactly the limit, and only going past it trims.
    append_history_entry(*folder, entry(2000));
    EXPECT_EQ(lines_of(read("history.jsonl")).size(), 2000u);
}

TEST_F(History, BytesThatAreNotUtf8LoseOnlyTheirLineAndStillTrim) {
    std::string text = "\xff\xfe\n";
    for (std::uint64_t i = 1; i <= 2000; ++i) text += history_line(entry(i)) + "\n";
    write("history.jsonl", text);
    EXPECT_EQ(read_security_history(*folder).size(), 200u);
    // The file already holds 2001 lines, one of them unreadable, so the trim has to cope with
    // lines that do not parse.
    append_history_entry(*folder, entry(2001));
    EXPECT_EQ(lines_of(read("history.jsonl")).size(), 1000u);
}

TEST_F(History, SimultaneousAppendsEachLandOnTheirOwnLineAcrossTrims) {
    std::string text;
    for (std::uint64_t i = 1; i <= 1990; ++i) text += history_line(entry(i, "old")) + "\n";
    write("history.jsonl", text);
    constexpr int threads = 8, each = 25;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Each `at` is unique, since i stays below the step of 1000 between threads, so the
            // set below counts distinct entries. After the trim to 1000 lines, the other 189
            // appends reach only 1189.
            for (int i = 0; i < each; ++i)
                append_history_entry(*folder, entry(100000 + t * 1000 + i, "t" + std::to_string(t)));
        });
    for (auto& th : pool) th.join();
    // One trim happened (1990 + 11 > 2000), and no new entry may be missing.
    std::set<std::uint64_t> seen;
    for (const auto& line : lines_of(read("history.jsonl"))) {
        auto e = parse_history_line(line);
        // Two appends mixed into one line would fail to parse here.
        ASSERT_TRUE(e) << line;
        if (e->path != "old") seen.insert(e->at);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * each));
}

TEST_F(History, ALinkInPlaceOfTheFileIsNeitherReadNorWritten) {
    const auto outside = tmp.path() / "outside.jsonl";
    std::ofstream(outside) << history_line(entry(1)) << "\n";
    std::filesystem::create_symlink(outside, file("history.jsonl"));
    EXPECT_TRUE(read_security_history(*folder).empty());
    append_history_entry(*folder, entry(2));
    std::ifstream in(outside);
    // The target still has its single line, so the append did not go through the link.
    EXPECT_EQ(lines_of(std::string(std::istreambuf_iterator<char>(in), {})).size(), 1u);
}

}  // namespace
}  // namespace vd::security
