/*
 * Tests real-time protection end to end on a temporary folder mapped as drive C:. The usual path
 * is to switch protection on, write a detectable file through its Linux path, then poll until the
 * alert list and the security history show the result under its Windows path. Detection runs on
 * background threads, so results are waited for and not read straight after a write. Two tests
 * skip the watcher and call the event handler directly, which makes their results available on
 * return. After each test the fixture switches protection off and waits for the checking thread to
 * end before the folders are removed.
 */
#include "vd/security/realtime.hpp"

#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "scan_fixture.hpp"
#include "vd/security/history.hpp"
#include "vd/security/quarantine.hpp"
#include "vd/security/settings.hpp"

namespace vd::security::test {
namespace {

// Threads of this process with the given name, as the kernel keeps it (15 characters).
int threads_named(std::string name) {
    // Without the cut a longer name could not match: "veldrin-realtime" has 16 characters and is
    // kept as "veldrin-realtim", while "veldrin-watcher" has exactly 15 and fits.
    name.resize(std::min<std::size_t>(name.size(), 15));
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        // A thread may end between the listing and this read; the line then stays empty and the
        // thread is not counted.
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    return count;
}

// Polls a state; the bound only ends a hang.
template <class F>
bool wait_for(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        // The state is tested before the clock, so a state reached during the last sleep still
        // counts as success.
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Fixture that adds two user folders to the mapped drive. They must exist before protection is
// switched on, because switching on with nothing to watch is an error.
class RealtimeTest : public ScanTest {
protected:
    void SetUp() override {
        ScanTest::SetUp();
        fs::create_directories(drive / "Users/ana/Downloads");
        fs::create_directories(drive / "Users/ana/Desktop");
    }
    void TearDown() override {
        // Runs for each test, also for those that never switched protection on or already switched
        // it off, so switching off twice has to succeed. The state is null only if building it
        // failed.
        if (state()) EXPECT_TRUE(switch_realtime(state(), site(), false));
        // The checking thread finishes its batch and ends; the folders go only after it.
        EXPECT_TRUE(wait_for([] { return threads_named("veldrin-realtime") == 0; }));
    }
    // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
    // runs on.
    void on() { ASSERT_TRUE(switch_realtime(state(), site(), true)); }
    std::vector<ipc::Detection> alerts() { return realtime_alerts(*state()); }
    // Reduces each history entry to "action source", in the order the history is read, which is
    // newest first.
    std::vector<std::string> history() {
        std::vector<std::string> out;
        for (const auto& e : read_security_history(state()->folder())) out.push_back(e.action + " " + e.source);
        return out;
    }
    // Replaces the content of an existing file and, unlike put, does not create missing parent
    // folders. The stream is a temporary, so the file is closed when the statement ends.
    void write_file(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
};

TEST_F(RealtimeTest, AThreatSavedThreeTimesIsCheckedOnceAndQuarantined) {
    on();
    const fs::path file = drive / "Users/ana/Downloads/eicar.com";
    // Each round truncates, writes and closes the same path, so one file causes several events;
    // they must still end in a single alert and a single pair of history entries.
    for (int i = 0; i < 3; ++i) write_file(file, eicar());
    // Waits for the alert and for both history entries, since the checks below read both records.
    ASSERT_TRUE(wait_for([&] { return !alerts().empty() && history().size() >= 2; }));
    const auto got = alerts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "C:\\Users\\ana\\Downloads\\eicar.com");
    EXPECT_EQ(got[0].engine, "veldrin");
    EXPECT_EQ(got[0].state, ipc::DetectionState::quarantined);
    EXPECT_EQ(got[0].size, eicar().size());
    EXPECT_EQ(got[0].id, detection_id(got[0].path, got[0].threat));
    EXPECT_FALSE(fs::exists(file));
    // Newest first: the detection was recorded before the quarantine.
    EXPECT_EQ(history(), (std::vector<std::string>{"quarantined realtime", "detected realtime"}));
    const auto items = list_quarantine(state()->folder());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].original_path, got[0].path);
}

// A name holding "\\" reads as folders in Windows text; the watcher checks
// the file itself and quarantines it.
TEST_F(RealtimeTest, ANameHoldingABackslashIsCheckedAndQuarantined) {
    on();
    // The literal holds one backslash, an ordinary character in a Linux file name. The alert
    // writes it as %5C, so it cannot be taken for a folder separator.
    const fs::path file = drive / "Users/ana/Downloads/x\\hidden.com";
    write_file(file, eicar());
    ASSERT_TRUE(wait_for([&] { return !alerts().empty() && history().size() >= 2; }));
    EXPECT_EQ(alerts()[0].path, "C:\\Users\\ana\\Downloads\\x%5Chidden.com");
    EXPECT_EQ(alerts()[0].state, ipc::DetectionState::quarantined);
    EXPECT_FALSE(fs::exists(file));
}

// Folders below the watch's depth limit are not watched, and the log says
// which: for a tree that was there at the start and for one made while
// watched. Folders above the limit are watched as any other.
TEST_F(RealtimeTest, FoldersBeyondTheDepthLimitAreNamedInTheLog) {
    // Must exist before protection is switched on, or the lines logged at the start would be
    // missed. It is destroyed at the end of the test body, so nothing logged during TearDown
    // reaches it.
    LogCapture log;
    ASSERT_TRUE(make_folder_chain(drive / "Users/ana/Downloads", "d", 300, {}));
    on();
    // The limit is 128 levels below Downloads, so level 129 is the first folder left out and the
    // one the log names.
    const std::string early = "no se pudo vigilar " + chain_path("C:\\Users\\ana\\Downloads", "d", 129) +
                              ": demasiados niveles de carpetas";
    EXPECT_EQ(log.count(early), 1u);
    // One line stands for the whole branch: levels 130 to 300 lie below the named folder and get
    // no line of their own.
    EXPECT_EQ(log.count("demasiados niveles de carpetas"), 1u);

    ASSERT_TRUE(make_folder_chain(drive / "Users/ana/Desktop", "e", 300, {}));
    const std::string late = "no se pudo vigilar " + chain_path("C:\\Users\\ana\\Desktop", "e", 129) +
                             ": demasiados niveles de carpetas";
    ASSERT_TRUE(wait_for([&] { return log.count(late) >= 1; }));

    // The deepest watched folder still brings its threats to the check.
    fs::path deepest = drive / "Users/ana/Downloads";
    // Goes down exactly 128 steps, the last level that is still watched.
    for (int i = 0; i < 128; ++i) deepest /= "d";
    write_file(deepest / "eicar.com", eicar());
    ASSERT_TRUE(wait_for([&] { return !alerts().empty() && history().size() >= 2; }));
    EXPECT_EQ(alerts()[0].path, chain_path("C:\\Users\\ana\\Downloads", "d", 128) + "\\eicar.com");
    EXPECT_EQ(alerts()[0].state, ipc::DetectionState::quarantined);
}

TEST_F(RealtimeTest, NewSubfoldersAreWatched) {
    on();
    fs::create_directories(drive / "Users/ana/Desktop/new/deeper");
    // Written at once, perhaps before the new folders' watches exist: both are found.
    write_file(drive / "Users/ana/Desktop/new/deeper/a.com", eicar());
    // Waiting for the first alert before writing b.com fixes the order of the two, so the
    // newest-first list must have b.com at index 0.
    ASSERT_TRUE(wait_for([&] { return alerts().size() == 1; }));
    write_file(drive / "Users/ana/Desktop/new/deeper/b.com", eicar());
    ASSERT_TRUE(wait_for([&] { return alerts().size() == 2; }));
    EXPECT_EQ(alerts()[0].path, "C:\\Users\\ana\\Desktop\\new\\deeper\\b.com");
}

TEST_F(RealtimeTest, ExcludedFoldersLinksAndTheSecurityFolderAreLeftAlone) {
    ASSERT_TRUE(add_exclusion(state()->folder(), "C:\\Users\\ana\\Downloads\\kept"));
    fs::create_directories(drive / "Users/ana/Downloads/kept");
    put("outside/real.com", eicar());
    on();
    write_file(drive / "Users/ana/Downloads/kept/x.com", eicar());
    // The link's target holds the test threat but lies outside the user folders, so following the
    // link would show up as a second alert.
    fs::create_symlink(drive / "outside/real.com", drive / "Users/ana/Downloads/link.com");
    // Written last as a marker: its alert shows that the watcher has got past the excluded file
    // and the link, so their absence from the alerts means something.
    write_file(drive / "Users/ana/Downloads/sentinel.com", eicar());
    ASSERT_TRUE(wait_for([&] { return !alerts().empty(); }));
    // Off: the batch that held the sentinel, and every earlier one, is done.
    ASSERT_TRUE(switch_realtime(state(), site(), false));
    ASSERT_TRUE(wait_for([] { return threads_named("veldrin-realtime") == 0; }));
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].path, "C:\\Users\\ana\\Downloads\\sentinel.com");
    EXPECT_TRUE(fs::exists(drive / "Users/ana/Downloads/kept/x.com"));
    EXPECT_TRUE(fs::is_symlink(drive / "Users/ana/Downloads/link.com"));
    EXPECT_TRUE(fs::exists(drive / "outside/real.com"));
}

TEST_F(RealtimeTest, LostEventsAreMadeGoodByARescan) {
    // Written before the watch exists, so no event ever names it: only the
    // walk after a queue overflow can find it.
    put("Users/ana/Downloads/early.com", eicar());
    on();
    {
        // The lock guards the watcher pointer. The inner block releases it before the polling
        // starts, so the wait does not hold up other users of the lock.
        std::lock_guard g(state()->watcher_lock);
        ASSERT_NE(state()->watcher, nullptr);
        // Asks for the rescan directly, so the test need not flood the kernel's event queue to
        // make it overflow.
        detail::request_rescan(*state()->watcher);
    }
    ASSERT_TRUE(wait_for([&] { return alerts().size() == 1; }));
    EXPECT_EQ(alerts()[0].path, "C:\\Users\\ana\\Downloads\\early.com");
    EXPECT_FALSE(fs::exists(drive / "Users/ana/Downloads/early.com"));
}

TEST_F(RealtimeTest, SwitchingOffEndsBothThreads) {
    on();
    EXPECT_TRUE(realtime_running(*state()));
    EXPECT_TRUE(wait_for([] { return threads_named("veldrin-realtime") == 1 && threads_named("veldrin-watcher") == 1; }));
    on();  // on while on keeps the one watcher
    EXPECT_EQ(threads_named("veldrin-watcher"), 1);
    ASSERT_TRUE(switch_realtime(state(), site(), false));
    EXPECT_FALSE(realtime_running(*state()));
    // Checked without polling because the watcher must be gone when the switch returns. The
    // checking thread ends on its own a little later, so the next line polls for it.
    EXPECT_EQ(threads_named("veldrin-watcher"), 0) << "the watcher is joined";
    EXPECT_TRUE(wait_for([] { return threads_named("veldrin-realtime") == 0; }));
}

TEST_F(RealtimeTest, NothingToWatchIsAnErrorAndTheFlagIsStillSaved) {
    fs::remove_all(drive / "Users");
    // Saving the wish and starting the watcher are separate results: the call reports the failed
    // start, yet the flag stays on for a later attempt.
    auto out = set_realtime(state(), site(), true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::realtime_failed);
    EXPECT_EQ(out.error().message, "no hay carpetas que vigilar");
    EXPECT_TRUE(read_realtime_flag(state()->folder()));
    EXPECT_FALSE(realtime_running(*state()));
    // Once a folder exists the saved flag brings protection up.
    fs::create_directories(drive / "Users/ana/Downloads");
    apply_realtime_state(state(), site());
    EXPECT_TRUE(realtime_running(*state()));
}

// Protection is not switched on here. The handler is called once per file and has added its alert
// when it returns, so no wait is needed. Of t0 to t24 the five oldest, t0 to t4, drop out, leaving
// t24 at the front and t5 at the back.
TEST_F(RealtimeTest, AlertsKeepTheTwentyNewest) {
    for (int i = 0; i < 25; ++i) {
        const std::string name = "t" + std::to_string(i) + ".com";
        write_file(drive / "Users/ana/Downloads" / name, eicar());
        on_realtime_event(*state(), site()->drives, "C:\\Users\\ana\\Downloads\\" + name);
    }
    const auto got = alerts();
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got.front().path, "C:\\Users\\ana\\Downloads\\t24.com");
    EXPECT_EQ(got.back().path, "C:\\Users\\ana\\Downloads\\t5.com");
}

TEST_F(RealtimeTest, ChecksThatLeaveNoTrace) {
    ASSERT_TRUE(add_exclusion(state()->folder(), "C:\\Users\\ana\\Kept"));
    put("Users/ana/Kept/x.com", eicar());
    put("Users/ana/Downloads/clean.txt", "nothing here");
    put("Users/ana/Downloads/empty.com", "");
    fs::create_directories(drive / "Users/ana/Downloads/folder.com");
    // In order: a threat in an excluded folder, a file without a threat, an empty file, a folder
    // with a program-like name, and a path that does not exist. None may add an alert or a history
    // entry.
    for (const char* path : {"C:\\Users\\ana\\Kept\\x.com", "C:\\Users\\ana\\Downloads\\clean.txt",
                             "C:\\Users\\ana\\Downloads\\empty.com", "C:\\Users\\ana\\Downloads\\folder.com",
                             "C:\\Users\\ana\\Downloads\\missing.com"})
        on_realtime_event(*state(), site()->drives, path);
    EXPECT_TRUE(alerts().empty());
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(fs::exists(drive / "Users/ana/Kept/x.com"));
}

}  // namespace
}  // namespace vd::security::test
