/*
 * Exercises the operation history store against real files in temporary folders: how history.jsonl
 * is read, cleaned and rewritten, how running records are closed, and how the list is filtered and
 * paged. Most tests load a store, change it through its calls, and compare the records in memory
 * with the bytes on disk, because a change that takes effect must reach the file before the call
 * returns. Keyed operations go through begin_keyed, file_running and finish_operation, and an
 * ending that arrives before the filing is covered too. The failure tests near the end break the
 * folder under a loaded store and read the warnings it logs through a sink set on vd::log.
 */
#include "op_history.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "data_dir.hpp"
#include "history_file.hpp"
#include "vd/base/log.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using vd::test::read_file;
using vd::test::TempDir;
using vd::test::write_file;

// A running record has no end; one in another status ends one second after its start, so
// rec("1-a", 10) gets end 11. Summary, error and target keep their defaults, and a test that needs
// them sets them afterwards.
ipc::OpRecord rec(std::string id, uint64_t start, std::string status = "completed", std::string section = "clean",
                  std::string action = "Limpieza de archivos") {
    ipc::OpRecord r;
    r.id = std::move(id);
    r.start = start;
    // The explicit optional gives both branches a common type; nullopt next to a plain integer
    // would not compile.
    r.end = status == "running" ? std::nullopt : std::optional<uint64_t>(start + 1);
    r.section = std::move(section);
    r.action = std::move(action);
    r.status = std::move(status);
    return r;
}

// One record exactly as the file holds it. Joining these lines gives the expected content of the
// whole file, so the comparisons also catch wrong order and stray bytes.
std::string line(const ipc::OpRecord& r) { return op_record_json(r) + "\n"; }

// Keeps the order of the records, so comparing the result checks their sequence as well as which
// ones are there.
std::vector<std::string> ids(const std::vector<ipc::OpRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

// Absent values are written as null instead of being left out, and the keys have a fixed order.
// Tests that compare whole files depend on both.
TEST(OpHistory, LineFormatWritesEveryField) {
    auto r = rec("1-ab", 5, "running");
    EXPECT_EQ(op_record_json(r),
              R"({"id":"1-ab","start":5,"end":null,"section":"clean","action":"Limpieza de archivos",)"
              R"("status":"running","summary":"","error":null,"target":null})");
}

// Neither "nested" nor "data" exists beforehand, so load has to create the whole path. The empty
// file is written during load, before any append, and the temporary name must be gone by then.
TEST(OpHistory, MissingFileStartsEmptyAndCreatesFolderAndFile) {
    TempDir dir;
    fs::path data = dir / "nested" / "data";
    auto h = OpHistory::load(data);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->snapshot().empty());
    EXPECT_TRUE(fs::exists(data / "history.jsonl"));
    EXPECT_EQ(read_file(data / "history.jsonl"), "");
    EXPECT_FALSE(fs::exists(data / "history.jsonl.tmp"));
}

// Seven records go in and four come out. 9-x is dropped for the text after its object and 8-y for
// its missing summary. 7-z stays although it lacks end, error and target, carries an unknown key
// and ends in a carriage return. The second 1-a replaces the first and takes its own later place,
// which gives 2-b, 7-z, 1-a, 3-c.
TEST(OpHistory, LoadCleansTheFile) {
    TempDir dir;
    auto running = rec("3-c", 30, "running");
    // An error that is already there must give way to the interruption text when load closes the
    // record.
    running.error = "antes";
    std::string text = line(rec("1-a", 10)) + "\n" +                     // blank line
                       line(rec("2-b", 20)) +                             //
                       op_record_json(rec("9-x", 1)) + " tail\n" +  // text after the object
                       R"({"id":"8-y","start":1,"end":null,"section":"clean","action":"a","status":"completed"})" "\n" +
                       R"({"id":"7-z","start":2,"section":"clean","action":"a","status":"completed","summary":"s","extra":1})" "\r\n" +
                       line(rec("1-a", 11, "failed")) +  // same id later: replaces, takes the later place
                       op_record_json(running);    // last line without a line feed
    write_file(dir / "history.jsonl", text);

    auto h = OpHistory::load(dir.path());
    ASSERT_TRUE(h);
    auto records = h->snapshot();
    EXPECT_EQ(ids(records), (std::vector<std::string>{"2-b", "7-z", "1-a", "3-c"}));
    EXPECT_EQ(records[1].error, std::nullopt) << "absent error and target load as absent";
    EXPECT_EQ(records[1].target, std::nullopt);
    EXPECT_EQ(records[2].start, 11u);
    // A record still marked running in the file is closed as cancelled on load. Its end becomes
    // its own start, 30, and not the time of loading.
    EXPECT_EQ(records[3].status, "cancelled");
    EXPECT_EQ(records[3].end, 30u);
    EXPECT_EQ(records[3].error, std::string(kInterruptedText));

    // The file is rewritten that way at once.
    std::string expected;
    // Built from the loaded records, so the rewritten file must show 7-z with explicit nulls and
    // without its extra key, and 3-c already cancelled.
    for (const auto& r : records) expected += line(r);
    EXPECT_EQ(read_file(dir / "history.jsonl"), expected);
}

// Ids 0 to 5999 go in. Dropping the oldest 1000 leaves 1000 to 5999, which is 5000 records.
TEST(OpHistory, KeepsTheNewest5000) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 6000; ++i) text += line(rec(std::to_string(i), static_cast<uint64_t>(i)));
    write_file(dir / "history.jsonl", text);
    auto h = OpHistory::load(dir.path());
    ASSERT_TRUE(h);
    auto records = h->snapshot();
    ASSERT_EQ(records.size(), kHistoryLimit);
    EXPECT_EQ(records.front().id, "1000");
    EXPECT_EQ(records.back().id, "5999");
    // At the limit each new record pushes out the oldest one, so the front moves from 1000 to
    // 1001.
    h->append(rec("new", 7000));
    records = h->snapshot();
    EXPECT_EQ(records.size(), kHistoryLimit);
    EXPECT_EQ(records.front().id, "1001");
}

// Bad lines among readable ones are just dropped, but here the file as a whole counts as
// unreadable. It is moved to a new name with its bytes intact and the store starts empty.
TEST(OpHistory, UnreadableFileIsSetAsideNeverOverwritten) {
    struct Case {
        const char* name;
        std::string content;
    };
    // In the first case one line is a valid record, yet the invalid bytes after it condemn the
    // whole file. The second is valid text in which no line gives a record.
    const Case cases[] = {
        {"not UTF-8", line(rec("1-a", 1)) + "\xFF\xFE garbage\n"},
        {"nothing readable", "this is not a history\n{\"id\":\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "history.jsonl", c.content);
        write_file(dir / "history.jsonl.corrupt-0", "older");  // earlier copies are never touched
        auto h = OpHistory::load(dir.path());
        ASSERT_TRUE(h) << c.name;
        EXPECT_TRUE(h->snapshot().empty()) << c.name;
        int set_aside = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            std::string name = entry.path().filename().string();
            // The new name ends in the current time, which the test cannot know in advance, so it
            // matches the prefix and leaves out the copy it planted itself.
            if (name.starts_with("history.jsonl.corrupt-") && name != "history.jsonl.corrupt-0") {
                ++set_aside;
                EXPECT_EQ(read_file(entry.path()), c.content) << c.name;
            }
        }
        EXPECT_EQ(set_aside, 1) << c.name;
        EXPECT_EQ(read_file(dir / "history.jsonl.corrupt-0"), "older");
        EXPECT_EQ(read_file(dir / "history.jsonl"), "") << c.name;
    }
}

// When the unreadable file cannot be moved, load returns no store at all instead of an empty one.
// An empty store would overwrite the old bytes at its first save.
TEST(OpHistory, UnreadableFileThatCannotBeMovedMakesTheHistoryUnavailable) {
    TempDir dir;
    write_file(dir / "history.jsonl", "\xFF\n");
    // Every name the file could be set aside under is taken (this second and the next).
    for (uint64_t t = unix_now(); t <= unix_now() + 1; ++t) {
        write_file(dir / fmt::format("history.jsonl.corrupt-{}", t), "");
        // With the plain name this makes 100 taken names for each second. The loop condition reads
        // the clock again on each pass, so a second that ticks over while the files are being
        // written is covered as well.
        for (int i = 1; i < 100; ++i) write_file(dir / fmt::format("history.jsonl.corrupt-{}-{}", t, i), "");
    }
    auto h = OpHistory::load(dir.path());
    EXPECT_FALSE(h);
    EXPECT_EQ(read_file(dir / "history.jsonl"), "\xFF\n");
}

// The link points to a valid record, so an empty snapshot proves that it was not read through. The
// target keeping its bytes and the name no longer being a link show that the save replaced the
// link instead of writing through it.
TEST(OpHistory, ALinkInPlaceOfTheFileIsNotFollowed) {
    TempDir dir;
    write_file(dir / "elsewhere", line(rec("1-a", 1)));
    fs::create_symlink(dir / "elsewhere", dir / "history.jsonl");
    auto h = OpHistory::load(dir.path());
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->snapshot().empty());
    EXPECT_EQ(read_file(dir / "elsewhere"), line(rec("1-a", 1)));
    EXPECT_FALSE(fs::is_symlink(dir / "history.jsonl"));
}

// The first update closes the record, trims the summary and writes the file. Later updates for a
// closed or unknown id must change neither memory nor disk.
TEST(OpHistory, UpdateClosesOnlyRunningRecords) {
    TempDir dir;
    auto h = OpHistory::load(dir.path());
    h->append(rec("1-a", 1, "running"));
    h->update_op_record("1-a", "failed", "  resumen\t ", std::string_view("\n"));
    auto r = h->snapshot().at(0);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.summary, "resumen");
    EXPECT_EQ(r.error, std::nullopt) << "an error empty after cleaning is absent";
    EXPECT_TRUE(r.end.has_value());
    EXPECT_EQ(read_file(dir / "history.jsonl"), line(r)) << "the file holds the closed record";

    std::string before = read_file(dir / "history.jsonl");
    // With the file gone, a save would show itself by creating it again. Comparing the content
    // alone would miss a rewrite with the same bytes.
    fs::remove(dir / "history.jsonl");
    h->update_op_record("1-a", "completed", "otra", std::nullopt);
    h->update_op_record("missing", "completed", "otra", std::nullopt);
    EXPECT_EQ(h->snapshot().at(0).status, "failed");
    EXPECT_FALSE(fs::exists(dir / "history.jsonl")) << "nothing changed, nothing written";
}

TEST(OpHistory, ListFiltersAndPages) {
    TempDir dir;
    auto h = OpHistory::load(dir.path());
    auto a = rec("1", 100, "completed", "clean");
    a.summary = "Sin ERRORES graves";
    auto b = rec("2", 200, "failed", "optimize");
    b.error = "Error de acceso";
    auto c = rec("3", 300, "completed", "clean");
    c.target = "Ñandú";
    for (auto& r : {a, b, c}) h->append(r);

    // total counts all the matches before paging, while page holds the ids left after offset and
    // limit. That is why limit 0 expects a total of 3 and a single id.
    struct Case {
        const char* name;
        ipc::OpQuery query;
        uint32_t total;
        std::vector<std::string> page;
    };
    // Starts from a default query and lets each case set just the fields it is about, so the
    // others stay at "no filter" and the default page size.
    auto q = [](auto setup) {
        ipc::OpQuery query;
        setup(query);
        return query;
    };
    // The text filter trims the words and ignores case, beyond ASCII too. It looks in several
    // fields: "ERROR" finds record 1 by its summary and record 2 by its error, and "ÑANDÚ" finds
    // record 3 by its target. The section must match exactly, so "Clean" finds nothing.
    const Case cases[] = {
        {"all, newest first", {}, 3, {"3", "2", "1"}},
        {"text in any case", q([](auto& x) { x.text = "  ERROR "; }), 2, {"2", "1"}},
        {"unicode text", q([](auto& x) { x.text = "ÑANDÚ"; }), 1, {"3"}},
        {"blank text is no filter", q([](auto& x) { x.text = "   "; }), 3, {"3", "2", "1"}},
        {"section exact", q([](auto& x) { x.section = "Clean"; }), 0, {}},
        {"empty section", q([](auto& x) { x.section = ""; }), 3, {"3", "2", "1"}},
        {"status", q([](auto& x) { x.status = "failed"; }), 1, {"2"}},
        {"from and to inclusive", q([](auto& x) { x.from = 200; x.to = 200; }), 1, {"2"}},
        {"limit 0 is 1", q([](auto& x) { x.limit = 0; }), 3, {"3"}},
        {"offset", q([](auto& x) { x.offset = 1; x.limit = 1; }), 3, {"2"}},
        {"offset at total", q([](auto& x) { x.offset = 3; }), 3, {}},
    };
    for (const auto& cs : cases) {
        auto page = h->list(cs.query);
        EXPECT_EQ(page.total, cs.total) << cs.name;
        EXPECT_EQ(ids(page.entries), cs.page) << cs.name;
    }
}

// The limit of 500 is cut to 200 entries, but total still reports all 250 so that a caller can go
// on with offset.
TEST(OpHistory, PageIsAtMost200) {
    TempDir dir;
    auto h = OpHistory::load(dir.path());
    for (int i = 0; i < 250; ++i) h->append(rec(std::to_string(i), static_cast<uint64_t>(i)));
    ipc::OpQuery query;
    query.limit = 500;
    auto page = h->list(query);
    EXPECT_EQ(page.total, 250u);
    EXPECT_EQ(page.entries.size(), 200u);
}

// These go through query, which wraps the results as replies. An unknown id gives a not_found
// error. Clear removes the completed and the failed record and rewrites the file with the running
// one alone.
TEST(OpHistory, GetAndClear) {
    TempDir dir;
    auto h = OpHistory::load(dir.path());
    h->append(rec("1", 1));
    h->append(rec("2", 2, "running"));
    h->append(rec("3", 3, "failed"));

    auto one = h->query({ipc::HistoryCall::Get{"3"}});
    EXPECT_EQ(one, ipc::Reply{ipc::HistoryReply{rec("3", 3, "failed")}});
    EXPECT_EQ(h->query({ipc::HistoryCall::Get{"9"}}), ipc::error_reply(vd::ErrorCode::not_found, "Ese registro ya no existe."));

    EXPECT_EQ(h->query({ipc::HistoryCall::Clear{}}), ipc::Reply{ipc::HistoryReply{ipc::HistoryReply::Done{}}});
    EXPECT_EQ(ids(h->snapshot()), std::vector<std::string>{"2"}) << "running records stay";
    EXPECT_EQ(read_file(dir / "history.jsonl"), line(rec("2", 2, "running")));
}

// A key holds one filed record at a time. Filing "new" under the same key drops "old" from the
// running entries without closing it, so finish_operation closes "new" alone.
TEST(OpHistory, FinishOperationClosesTheFiledRecord) {
    TempDir dir;
    auto h = OpHistory::load(dir.path());
    h->append(rec("old", 1, "running"));
    h->append(rec("new", 2, "running"));
    h->begin_keyed("security_scan");
    h->file_running("security_scan", "old");
    h->begin_keyed("security_scan");
    h->file_running("security_scan", "new");  // replaces the older entry
    EXPECT_EQ(h->running_snapshot().size(), 1u);

    h->finish_operation("security_scan", "completed", "3 archivos", std::nullopt);
    auto records = h->snapshot();
    EXPECT_EQ(records[0].status, "running") << "the discarded entry's record stays running";
    EXPECT_EQ(records[1].status, "completed");
    EXPECT_EQ(records[1].summary, "3 archivos");
    EXPECT_TRUE(h->running_snapshot().empty());

    h->finish_operation("security_scan", "failed", "", std::nullopt);  // nothing filed: nothing happens
    EXPECT_EQ(h->snapshot()[1].status, "completed");
}

// A job can end on its own thread before the call that started it has filed the record. Between
// begin_keyed and file_running the store keeps such an ending, and file_running applies it at
// once, leaving nothing in the running entries.
TEST(OpHistory, AJobThatEndsBeforeItsCallAnsweredStillClosesItsRecord) {
    TempDir dir;
    auto h = OpHistory::load(dir.path());
    h->append(rec("r", 1, "running"));
    h->begin_keyed("recover_scan");
    h->finish_operation("recover_scan", "completed", "hecho", std::nullopt);  // before the call files it
    h->file_running("recover_scan", "r");
    EXPECT_EQ(h->snapshot()[0].status, "completed");
    EXPECT_EQ(h->snapshot()[0].summary, "hecho");
    EXPECT_TRUE(h->running_snapshot().empty());

    // A refused keyed call keeps nothing of an ending that arrived meanwhile.
    h->append(rec("s", 2, "running"));
    h->begin_keyed("recover_scan");
    h->finish_operation("recover_scan", "completed", "ajeno", std::nullopt);
    // Drops the kept ending. Without this, filing "s" under the next begin_keyed would close it
    // with the foreign text "ajeno".
    h->end_keyed("recover_scan");
    h->begin_keyed("recover_scan");
    h->file_running("recover_scan", "s");
    EXPECT_EQ(h->snapshot()[1].status, "running");
}

// If Clear removed the running record, the later finish_operation would find nothing to close and
// at(0) would throw.
TEST(OpHistory, ClearWhileAScanRunsKeepsItsRecordForTheScanToClose) {
    TempDir dir;
    auto h = OpHistory::load(dir.path());
    h->append(rec("scan", 1, "running"));
    h->begin_keyed("security_scan");
    h->file_running("security_scan", "scan");
    h->query({ipc::HistoryCall::Clear{}});
    h->finish_operation("security_scan", "cancelled", "", std::string_view("parado"));
    EXPECT_EQ(h->snapshot().at(0).status, "cancelled");
    EXPECT_EQ(h->snapshot().at(0).error, "parado");
}

// Eight threads with 20 records each give 160 distinct ids. Load turns running records into
// cancelled ones, so an update missing from the file would show up here as "cancelled" after the
// reload.
TEST(OpHistory, ConcurrentChangesAllReachTheFile) {
    TempDir dir;
    auto h = OpHistory::load(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while the thread runs. The rest is held by
        // reference, which the join below makes valid.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                h->append(rec(id, 1, "running"));
                h->update_op_record(id, "completed", "", std::nullopt);
            }
        });
    }
    for (auto& t : threads) t.join();
    auto reloaded = OpHistory::load(dir.path());
    auto records = reloaded->snapshot();
    EXPECT_EQ(records.size(), 160u);
    for (const auto& r : records) EXPECT_EQ(r.status, "completed") << r.id;
}

// Collects the warnings logged during a test.
class Warnings {
public:
    // The sink gets this object's address, so the object must stay in place while it is
    // registered.
    Warnings() { vd::log::set_sink(&Warnings::sink, this); }
    // Unregisters before the mutex and the list are destroyed, so later log lines no longer reach
    // this object.
    ~Warnings() { vd::log::set_sink(nullptr, nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    static void sink(std::string_view line, void* self) {
        auto* me = static_cast<Warnings*>(self);
        // Lines of other levels are passed over, so the counts in the tests are counts of warnings
        // alone.
        if (line.find("WARN") == std::string_view::npos) return;
        std::lock_guard lock(me->mutex_);
        me->lines_.emplace_back(line);
    }
    mutable std::mutex mutex_;  // guards lines_
    std::vector<std::string> lines_;
};

// Fills a small file system to its last byte; removing the filler makes room again.
bool fill(const fs::path& folder) {
    unique_fd fd(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::string block(4096, 'f');
    for (;;) {
        ssize_t n = ::write(fd.get(), block.data(), block.size());
        // Running out of space is the goal, so ENOSPC is the one error that means success. A short
        // write counts as progress and the loop goes on, which uses up the last partial block too.
        if (n < 0) return errno == ENOSPC;
        // A write that takes nothing without an error would otherwise repeat for ever.
        if (n == 0) return false;
    }
}

struct Unmount {
    fs::path at;
    ~Unmount() {
        // A lazy detach works even if something still has a file open there. An empty path means
        // that nothing was mounted.
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// Root writes through any permission bits, so the failures are ones that
// hold for root too.
TEST(OpHistory, AFailingSaveWarnsOncePerRunAndLeavesNoTemporaryFile) {
    // spoil breaks a loaded store's folder and mend undoes that; both run twice per case. reason
    // is the text the warning must contain, and tmp_is_ours turns on the check for a leftover
    // temporary file.
    struct Case {
        const char* name;
        bool needs_mount;
        std::function<bool(const fs::path&)> spoil;  // false: cannot be set up here
        std::function<void(const fs::path&)> mend;
        const char* reason;
        bool tmp_is_ours;
    };
    const std::vector<Case> cases = {
        {"a folder stands where the history goes", false,
         [](const fs::path& d) { fs::remove(d / "history.jsonl"); return fs::create_directory(d / "history.jsonl"); },
         [](const fs::path& d) { fs::remove(d / "history.jsonl"); }, "history.jsonl: Is a directory", true},
        {"a file stands where the data folder was", false,
         [](const fs::path& d) {
             fs::remove_all(d);
             write_file(d, "x");
             return true;
         },
         [](const fs::path& d) {
             fs::remove(d);
             fs::create_directory(d);
         },
         "history.jsonl: Not a directory", false},
        {"the disk is full", true, fill, [](const fs::path& d) { fs::remove(d / "filler"); },
         "history.jsonl: No space left on device", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path data = dir / "data";
        fs::create_directory(data);
        // Declared after dir, so it is destroyed first and the mount is gone before the temporary
        // folder is removed.
        Unmount unmount;
        if (c.needs_mount) {
            if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k") != 0) {
                std::cout << "[ SKIPPED ] " << c.name << ": mounting a small file system is not permitted here ("
                          << std::strerror(errno) << ")\n";
                // Mounting needs rights that the test run may lack, so this case is passed over
                // with a notice instead of failing the test.
                continue;
            }
            // Set once the mount has succeeded, so the destructor does not try to detach a folder
            // that was not mounted.
            unmount.at = data;
        }
        auto h = OpHistory::load(data);
        ASSERT_TRUE(h);
        // Created after load, so the counts below cover the saves alone.
        Warnings warnings;
        ASSERT_TRUE(c.spoil(data));
        for (int i = 0; i < 3; ++i) h->append(rec(fmt::format("{}-a", i), i));
        auto w = warnings.lines();
        ASSERT_EQ(w.size(), 1u) << "one warning for the run of failures";
        EXPECT_NE(w[0].find("vd_service::history: no se pudo guardar el historial: "), std::string::npos) << w[0];
        EXPECT_NE(w[0].find(c.reason), std::string::npos) << w[0];
        if (c.tmp_is_ours) EXPECT_FALSE(fs::exists(data / "history.jsonl.tmp"));
        EXPECT_EQ(h->snapshot().size(), 3u) << "the records stay in memory";

        c.mend(data);
        // This save succeeds and ends the run of failures. None of the earlier records had reached
        // the disk, so finding all four after a reload shows that a save writes the full list and
        // not just the new record.
        h->append(rec("3-a", 3));
        EXPECT_EQ(ids(OpHistory::load(data)->snapshot()),
                  (std::vector<std::string>{"0-a", "1-a", "2-a", "3-a"}));
        EXPECT_EQ(warnings.lines().size(), 1u);
        ASSERT_TRUE(c.spoil(data));
        h->append(rec("4-a", 4));
        EXPECT_EQ(warnings.lines().size(), 2u) << "a new run of failures warns again";
        c.mend(data);
    }
}

// A file where a folder of the data path should be: no history can be
// there, so the store starts empty and each save fails with its reason.
TEST(OpHistory, ADataFolderUnderAFileGivesAnEmptyHistoryWhoseSavesFail) {
    TempDir dir;
    write_file(dir / "file", "x");
    // In place before load, so the single warning expected below covers load and append together.
    Warnings warnings;
    auto h = OpHistory::load(dir / "file" / "data");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->snapshot().empty());
    h->append(rec("a", 1));
    EXPECT_EQ(h->snapshot().size(), 1u);
    auto w = warnings.lines();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("no se pudo guardar el historial: "), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("Not a directory"), std::string::npos) << w[0];
    EXPECT_EQ(read_file(dir / "file"), "x");
}

// After the first dash come exactly 16 lower-case hexadecimal digits. Two ids made one after the
// other must differ.
TEST(OpHistory, RecordIds) {
    std::string id = new_record_id();
    auto dash = id.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(id.size() - dash - 1, 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", dash + 1), std::string::npos);
    EXPECT_NE(new_record_id(), id);
}

}  // namespace
}  // namespace vd::service
