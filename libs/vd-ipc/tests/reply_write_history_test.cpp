// The exact text of the history replies and of the history file's lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_goldens.hpp"
#include "vd/ipc/codec.hpp"

namespace vd::ipc {
namespace {

using testing::expect_goldens;

// Writes operation records as history replies and as standalone lines, and compares the result
// with literal JSON, so key order, nulls and escaping are all pinned. The replies go through the
// shared golden helper, which writes each one into a string of its own; the line form is also read
// back and compared with the record it came from. An absent end, error or target is written as
// null, not left out.
TEST(ReplyWrite, History) {
    OpRecord running{"1766000000-00ff00ff00ff00ff", 1766000000, {}, "clean", "Limpieza de archivos",
                     "running", "", {}, {}};
    OpRecord failed{"1766000000-0123456789abcdef", 1766000000, 1766000010, "security",
                    "Análisis rápido", "failed", "Falló", "sin acceso", "C:\\"};
    // The page total is independent of the entries carried: 7 is written beside a list of one. A
    // single record has its fields placed directly beside `kind`.
    expect_goldens({
        {Reply{HistoryReply{OpPage{}}}, R"({"type":"history","kind":"page","total":0,"entries":[]})"},
        {Reply{HistoryReply{OpPage{7, {running}}}},
         R"({"type":"history","kind":"page","total":7,"entries":[{"id":"1766000000-00ff00ff00ff00ff","start":1766000000,"end":null,"section":"clean","action":"Limpieza de archivos","status":"running","summary":"","error":null,"target":null}]})"},
        {Reply{HistoryReply{failed}},
         R"({"type":"history","kind":"one","id":"1766000000-0123456789abcdef","start":1766000000,"end":1766000010,"section":"security","action":"Análisis rápido","status":"failed","summary":"Falló","error":"sin acceso","target":"C:\\"})"},
        {Reply{HistoryReply{HistoryReply::Done{}}}, R"({"type":"history","kind":"done"})"},
    });
}

TEST(ReplyWrite, OpRecordLine) {
    OpRecord running{"1-0000000000000000", 1, {}, "clean", "Limpieza", "running", "", {}, {}};
    std::string line;
    write_op_record(running, line);
    EXPECT_EQ(line,
              R"({"id":"1-0000000000000000","start":1,"end":null,"section":"clean","action":"Limpieza","status":"running","summary":"","error":null,"target":null})");
    auto back = read_op_record(line);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, running);
    // Column 20 is the closing brace, where the gap is noticed. `end` is absent too, but the
    // refusal names `section`.
    auto bad = read_op_record(R"({"id":"x","start":1})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "missing field `section` at line 1 column 20");
}

}  // namespace
}  // namespace vd::ipc
