/*
 * Builds Windows-like trees on the host and checks what scans, runs and jobs report against what
 * is left on disk. CleanFixture shares one large tree, and its FileCase table both creates the
 * files and supplies the expected sums; the other tests build small trees of their own. The later
 * tests bring in extreme times and sizes, immutable files, dropped capabilities and a thread that
 * swaps folders during runs. Where the host lacks what such a test needs, it is skipped. Tests
 * that redirect or quieten the log put it back afterwards.
 */
#include "vd/base/log.hpp"
#include "vd/clean/clean.hpp"
#include "vd/test/installation.hpp"
#include "vd/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <linux/fs.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include "vd/test/error_matchers.hpp"

using namespace vd::clean;
using vd::test::InstallationBuilder;
namespace fs = std::filesystem;

namespace {

// Two days, or 172,800 s: so far beyond the 3600 s rule that a slow test run cannot change the
// result.
constexpr std::int64_t old_age = 2 * 86400;

// One file of the fixture: which category removes it (empty: none does),
// and whether it is spared by the age rule.
struct FileCase {
    std::string rel;
    std::string category;
    std::int64_t age = old_age;
    std::uint64_t size = 100;
    // Set by hand, because age alone does not decide it: a thumbnail one second old is still
    // removed, as its category has no age rule.
    bool recent = false;
};

const std::string ana_local = "Users/ana/AppData/Local/";

// Each category has files to remove and neighbours that must survive. at_limit.tmp lies exactly on
// the 3600 s limit and counts as old, since only smaller ages are spared. almost.tmp, at 3500 s,
// leaves 100 s for a slow test before it would stop being recent.
std::vector<FileCase> fixture_files() {
    return {
        // user_temp
        {ana_local + "Temp/old.tmp", "user_temp", old_age, 1000},
        {ana_local + "Temp/at_limit.tmp", "user_temp", 3600, 10},
        {ana_local + "Temp/sub/deeper/deep.log", "user_temp", old_age, 7},
        {ana_local + "Temp/new.tmp", "user_temp", 10, 5, true},
        {ana_local + "Temp/almost.tmp", "user_temp", 3500, 5, true},
        {ana_local + "Temp/future.tmp", "user_temp", -3600, 5, true},
        {ana_local + "Temp/busy/recent.tmp", "user_temp", 10, 5, true},
        {"Users/bob/appdata/LOCAL/temp/lower.tmp", "user_temp", old_age, 3},  // host spelling differs
        {"Users/Public/AppData/Local/Temp/public.tmp", "user_temp", old_age, 4},
        {"Users/Default/AppData/Local/Temp/default.tmp", "user_temp", old_age, 4},
        {"Users/ana/Documents/report.docx", ""},
        // win_temp
        {"Windows/Temp/setup.log", "win_temp", old_age, 50},
        {"Windows/Temp/fresh.log", "win_temp", 60, 50, true},
        {"Windows/System32/kernel32.dll", ""},
        // thumbnails
        {ana_local + "Microsoft/Windows/Explorer/thumbcache_32.db", "thumbnails", 1, 32},
        {ana_local + "Microsoft/Windows/Explorer/THUMBCACHE_1024.DB", "thumbnails", 1, 1024},
        {ana_local + "Microsoft/Windows/Explorer/iconcache_32.db", ""},
        {ana_local + "Microsoft/Windows/Explorer/thumbcache_x.db/inner.db", ""},  // a folder, files only
        // recycle_bin
        {"$Recycle.Bin/S-1-5-21-1001/$RAB12.txt", "recycle_bin", 1, 11},
        {"$Recycle.Bin/S-1-5-21-1001/$IAB12.txt", "recycle_bin", 1, 12},
        {"$Recycle.Bin/S-1-5-21-1001/$RDIR/desktop.ini", "recycle_bin", 1, 13},  // deeper: removed
        {"$Recycle.Bin/S-1-5-21-1001/desktop.ini", ""},
        {"$Recycle.Bin/S-1-5-21-1002/DESKTOP.INI", ""},
        {"$Recycle.Bin/desktop.ini", ""},  // no per-user folder
        // browser_cache
        {ana_local + "Google/Chrome/User Data/Default/Cache/Cache_Data/f_000001", "browser_cache", 1, 21},
        {ana_local + "Google/Chrome/User Data/Profile 1/Code Cache/js/index", "browser_cache", 1, 22},
        {ana_local + "Google/Chrome/User Data/Default/GPUCache/data_0", "browser_cache", 1, 23},
        {ana_local + "Google/Chrome/User Data/Default/Cookies", ""},
        {ana_local + "Google/Chrome/User Data/Default/History", ""},
        {ana_local + "Google/Chrome/User Data/Default/Login Data", ""},
        {ana_local + "Google/Chrome/User Data/Default/Bookmarks", ""},
        {ana_local + "Google/Chrome/User Data/Local State", ""},
        {ana_local + "Microsoft/Edge/User Data/Default/Cache/Cache_Data/f_0a", "browser_cache", 1, 24},
        {ana_local + "Microsoft/Edge/User Data/Default/Cache/index", ""},
        {ana_local + "Mozilla/Firefox/Profiles/x1.default/cache2/entries/AB", "browser_cache", 1, 25},
        {ana_local + "Mozilla/Firefox/Profiles/x1.default/places.sqlite", ""},
        {ana_local + "Mozilla/Firefox/Profiles/x1.default/cookies.sqlite", ""},
        // windows_update_cache
        {"Windows/SoftwareDistribution/Download/a1/pkg.cab", "windows_update_cache", old_age, 300},
        {"Windows/SoftwareDistribution/Download/busy.cab", "windows_update_cache", 100, 300, true},
        {"Windows/SoftwareDistribution/DataStore/DataStore.edb", ""},
        // crash_dumps
        {ana_local + "CrashDumps/app.exe.1234.dmp", "crash_dumps", 1, 400},
        {"Windows/Minidump/010126-01.dmp", "crash_dumps", 1, 401},
        {"Windows/MEMORY.DMP", "crash_dumps", 1, 402},
        {"Windows/MEMORY.DMP.bak", ""},
    };
}

struct Expect {
    std::uint64_t files = 0, bytes = 0, recent = 0;
};

// Adds up the table by category. For user_temp the sizes 1000 + 10 + 7 + 3 + 4 + 4 give 1028 bytes
// in 6 files, with 4 recent files counted apart.
std::map<std::string, Expect> expected_totals(const std::vector<FileCase>& cases) {
    std::map<std::string, Expect> out;
    for (const auto& c : cases) {
        if (c.category.empty()) continue;
        // The first use of a category creates its entry with zeros.
        auto& e = out[c.category];
        if (c.recent) ++e.recent;
        else { ++e.files; e.bytes += c.size; }
    }
    return out;
}

struct CleanFixture : ::testing::Test {
    InstallationBuilder c;
    vd::test::TempDir outside_dir{"vd-clean-outside"};
    // Initialized from outside_dir, so it has to be declared after it.
    fs::path outside = outside_dir.path();
    std::vector<FileCase> cases = fixture_files();

    // Runs before every test of the fixture, so what one test deletes is back for the next.
    void SetUp() override {
        for (const auto& f : cases) c.file(f.rel, f.size, f.age);
        // Two nested folders without files: a run removes both, although no file in them was
        // counted.
        c.dir(ana_local + "Temp/empty/inner");
        // Links planted inside category folders, and a junction-like profile link.
        InstallationBuilder::write_file(outside / "precious.txt", 9, old_age);
        // Repeats the path of a profile's Temp folder below the outside folder. If the link
        // "Users/All Users" were followed as a profile, this file would be counted and deleted.
        InstallationBuilder::write_file(outside / "AppData/Local/Temp/victim.tmp", 9, old_age);
        c.link(outside, ana_local + "Temp/linked/escape");
        c.link(outside / "precious.txt", ana_local + "Temp/precious-link.txt");
        c.link(outside, "Users/All Users");
        // This name fits the "*" in the browser patterns, and thumbcache_link.db below fits the
        // thumbnail pattern. Both must be refused for being links, not for their names.
        c.link(outside, ana_local + "Google/Chrome/User Data/Linked Profile");
        c.link(outside / "precious.txt", ana_local + "Microsoft/Windows/Explorer/thumbcache_link.db");
        c.link(outside, "Windows/Minidump/escape");
        // Lies where profiles are listed; only folders count as profiles, so it must be passed
        // over.
        c.file("Users/desktop.ini");  // not a profile
    }
};

// Compares each scan with the sums from the table, then checks that every file is still there.
TEST_F(CleanFixture, ScanCountsEachCategoryAndRemovesNothing) {
    const auto& context = c.installation();
    const auto expected = expected_totals(cases);
    for (const auto& row : clean_categories()) {
        auto scan = scan_clean_category(context, row.id);
        ASSERT_TRUE(scan);
        // A category without rows in the table would be expected to give zeros.
        const Expect e = expected.count(std::string{row.id}) ? expected.at(std::string{row.id}) : Expect{};
        EXPECT_EQ(scan->files, e.files) << row.id;
        EXPECT_EQ(scan->bytes, e.bytes) << row.id;
        EXPECT_EQ(scan->skipped_recent, e.recent) << row.id;
        EXPECT_EQ(scan->label, row.label);
        EXPECT_EQ(scan->tier, row.is_deep ? vd::ipc::CleanTier::deep : vd::ipc::CleanTier::basic);
        EXPECT_TRUE(scan->allowed);
        EXPECT_LE(scan->examples.size(), 5u);
        // Examples stop at five: user_temp counts 6 files and shows 5, while thumbnails counts 2
        // and shows both.
        EXPECT_EQ(scan->examples.size(), std::min<std::uint64_t>(e.files, 5)) << row.id;
        for (const auto& ex : scan->examples) EXPECT_TRUE(ex.starts_with("C:\\")) << ex;
    }
    for (const auto& f : cases) EXPECT_TRUE(fs::exists(c.root() / f.rel)) << f.rel;
}

TEST_F(CleanFixture, LocationsAreWindowsPathsInExpansionOrder) {
    const auto& context = c.installation();
    auto win = scan_clean_category(context, "win_temp");
    EXPECT_EQ(win->locations, std::vector<std::string>{"C:\\Windows\\Temp"});
    // fresh.log is not listed, because a recent file is skipped before examples are collected.
    EXPECT_EQ(win->examples, std::vector<std::string>{"C:\\Windows\\Temp\\setup.log"});

    auto dumps = scan_clean_category(context, "crash_dumps");
    // Profiles come in listing order, so only the Windows folder's share is fixed.
    ASSERT_EQ(dumps->locations.size(), 3u);
    // Only ana has a CrashDumps folder. The other two follow because patterns are expanded in the
    // order of the row.
    EXPECT_EQ(dumps->locations[0], "C:\\Users\\ana\\AppData\\Local\\CrashDumps");
    EXPECT_EQ(dumps->locations[1], "C:\\Windows\\Minidump");
    EXPECT_EQ(dumps->locations[2], "C:\\Windows\\MEMORY.DMP");

    auto bob = scan_clean_category(context, "user_temp");
    // The pattern's spelling, not the host's, as Windows would build it.
    EXPECT_NE(std::find(bob->locations.begin(), bob->locations.end(), "C:\\Users\\bob\\AppData\\Local\\Temp"),
              bob->locations.end());
    // "All Users" is a link to the outside folder, so it must not show up as a profile.
    EXPECT_EQ(std::find(bob->locations.begin(), bob->locations.end(), "C:\\Users\\All Users\\AppData\\Local\\Temp"),
              bob->locations.end());
}

// Cleans the seven categories one after another in the same tree. Their folders do not overlap, so
// each still has to reach its own sums from the table after the others have run.
TEST_F(CleanFixture, RunRemovesExactlyWhatTheScanCounted) {
    const auto& context = c.installation();
    const auto expected = expected_totals(cases);
    struct Captured { std::vector<std::string> lines; } captured;
    vd::log::set_color(false);
    // The lambda captures nothing and reaches the list through ctx, so `captured` has to live
    // until the sink is taken out again.
    vd::log::set_sink([](std::string_view line, void* ctx) {
        static_cast<Captured*>(ctx)->lines.emplace_back(line);
    }, &captured);
    for (const auto& row : clean_categories()) {
        auto out = clean_run(context, row.id);
        ASSERT_TRUE(out);
        const Expect e = expected.count(std::string{row.id}) ? expected.at(std::string{row.id}) : Expect{};
        EXPECT_EQ(out->files_deleted, e.files) << row.id;
        EXPECT_EQ(out->bytes_freed, e.bytes) << row.id;
        EXPECT_EQ(out->skipped_recent, e.recent) << row.id;
        EXPECT_EQ(out->locked, 0u) << row.id;
        EXPECT_EQ(out->failed, 0u) << row.id;
    }
    vd::log::set_sink(nullptr, nullptr);

    for (const auto& f : cases) {
        // A file goes exactly when a category claims it and the age rule does not spare it.
        const bool removed = !f.category.empty() && !f.recent;
        EXPECT_EQ(fs::exists(c.root() / f.rel), !removed) << f.rel;
    }
    // Matched folders stay; emptied folders go; folders holding spared entries stay.
    EXPECT_TRUE(fs::is_directory(c.root() / ana_local / "Temp"));
    // deep.log goes first, then deeper, then sub: each folder is removed once nothing in it is
    // left.
    EXPECT_FALSE(fs::exists(c.root() / ana_local / "Temp/sub"));
    EXPECT_FALSE(fs::exists(c.root() / ana_local / "Temp/empty"));
    // Holds only recent.tmp, which the age rule spares, so the folder has to remain.
    EXPECT_TRUE(fs::is_directory(c.root() / ana_local / "Temp/busy"));
    // The link stays in place, and with it the folder called linked that holds it.
    EXPECT_TRUE(fs::is_symlink(c.root() / ana_local / "Temp/linked/escape"));
    EXPECT_TRUE(fs::is_symlink(c.root() / ana_local / "Temp/precious-link.txt"));
    EXPECT_TRUE(fs::is_symlink(c.root() / ana_local / "Microsoft/Windows/Explorer/thumbcache_link.db"));
    // This folder is matched by the pattern itself and stays. $RDIR inside it goes together with
    // its desktop.ini, because the kept name applies only one level up.
    EXPECT_TRUE(fs::is_directory(c.root() / "$Recycle.Bin/S-1-5-21-1001"));
    EXPECT_FALSE(fs::exists(c.root() / "$Recycle.Bin/S-1-5-21-1001/$RDIR"));
    EXPECT_TRUE(fs::is_directory(c.root() / "Windows/SoftwareDistribution/Download"));
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    EXPECT_TRUE(fs::exists(outside / "AppData/Local/Temp/victim.tmp"));

    // One log line for each category, in the order they were run.
    ASSERT_EQ(captured.lines.size(), 7u);
    EXPECT_NE(captured.lines[0].find(
                  "INFO vd_clean: limpieza ejecutada category=user_temp files=6 bytes=1028 locked=0 failed=0"),
              std::string::npos)
        << captured.lines[0];
    // The log line leaves out the skipped files, although four were spared here.
    EXPECT_EQ(captured.lines[0].find("skipped"), std::string::npos);

    // A second run finds nothing more to do but still reports each category.
    for (const auto& row : clean_categories()) {
        // The files spared before are still recent, so a repeated run deletes nothing and still
        // succeeds.
        auto again = clean_run(context, row.id);
        EXPECT_EQ(again->files_deleted, 0u) << row.id;
    }
}

TEST(CleanDrives, RecycleBinOfEveryFixedDrive) {
    InstallationBuilder c;
    const fs::path d = c.add_drive('D', vd::platform::DriveType::fixed);
    const fs::path e = c.add_drive('E', vd::platform::DriveType::removable);
    // The sizes 1, 2 and 4 make the byte sum tell which drives were walked: 3 can only be C: and
    // D:.
    c.file("$Recycle.Bin/S-1/c.txt", 1, 1);
    InstallationBuilder::write_file(d / "$Recycle.Bin/S-1/d.txt", 2, 1);
    InstallationBuilder::write_file(e / "$Recycle.Bin/S-1/e.txt", 4, 1);
    const auto& context = c.installation();
    // The removable drive E: must be missing from the roots already, before any pattern is
    // expanded.
    EXPECT_EQ(context.folders().drive_roots, (std::vector<std::string>{"C:\\", "D:\\"}));
    auto scan = scan_clean_category(context, "recycle_bin");
    EXPECT_EQ(scan->files, 2u);
    EXPECT_EQ(scan->bytes, 3u);
    EXPECT_EQ(scan->locations, (std::vector<std::string>{"C:\\$Recycle.Bin\\S-1", "D:\\$Recycle.Bin\\S-1"}));
    auto run = clean_run(context, "recycle_bin");
    EXPECT_EQ(run->files_deleted, 2u);
    // The run must leave the removable drive alone, just as the scan did.
    EXPECT_TRUE(fs::exists(e / "$Recycle.Bin/S-1/e.txt"));
}

TEST(CleanLimits, TwelveLocationsFiveExamples) {
    InstallationBuilder c;
    // Creates 15 profiles and puts a file in those with an even number, 0 to 14, which makes 8
    // files. With 15 matches and 8 files, both list caps are exceeded.
    for (int i = 0; i < 15; ++i) {
        const std::string user = "Users/u" + std::to_string(i);
        c.dir(user + "/AppData/Local/Temp");  // counted even when empty
        if (i % 2 == 0) c.file(user + "/AppData/Local/Temp/a.tmp", 1, old_age);
    }
    auto scan = scan_clean_category(c.installation(), "user_temp");
    EXPECT_EQ(scan->locations.size(), 12u);
    EXPECT_EQ(scan->examples.size(), 5u);
    EXPECT_EQ(scan->files, 8u);  // later locations are still walked
}

TEST(CleanLimits, DepthBeyondSixtyFourCountsOneFailure) {
    InstallationBuilder c;
    std::string rel = "Windows/Temp";
    // Sixty-four nested folders reach the deepest level that is still listed, so at64.tmp is
    // removed. The folder one level further down is not entered and counts as a single failure,
    // whatever it contains.
    for (int i = 0; i < 64; ++i) rel += "/d";
    c.file(rel + "/at64.tmp", 1, old_age);  // inside the folder 64 levels below
    c.file(rel + "/d/too_deep.tmp", 1, old_age);
    auto run = clean_run(c.installation(), "win_temp");
    EXPECT_EQ(run->files_deleted, 1u);
    EXPECT_EQ(run->failed, 1u);
    // The file beyond the limit survives, and so do the folders leading to it.
    EXPECT_TRUE(fs::exists(c.root() / rel / "d/too_deep.tmp"));
    EXPECT_FALSE(fs::exists(c.root() / rel / "at64.tmp"));
}

TEST(CleanLimits, MissingFoldersGiveZeros) {
    InstallationBuilder c;
    auto ctx = c.shared();
    std::vector<std::string> ids;
    for (const auto& row : clean_categories()) ids.emplace_back(row.id);
    // Scans every category on a tree without the folders they look for: a missing folder means
    // zeros, not an error.
    auto scans = clean_scan_task(ctx, ids);
    ASSERT_TRUE(scans);
    ASSERT_EQ(scans->size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        // The results come back in the order of the requested ids.
        EXPECT_EQ((*scans)[i].id, ids[i]);
        EXPECT_EQ((*scans)[i].files + (*scans)[i].bytes + (*scans)[i].skipped_recent, 0u);
        EXPECT_TRUE((*scans)[i].locations.empty());
    }
    // No users folder, no Windows folder: nothing to start from.
    const vd::platform::Installation bare{c.drive_map(), {c.drive_map().fixed_roots(), std::nullopt, std::nullopt}, {}};
    // Compares all fields with a fresh CleanTotals, so locked, failed and stopped must be unset
    // too. crash_dumps starts only from the users and Windows folders, and both are absent here.
    EXPECT_EQ(walk_clean_category(bare, *clean_category_by_id("crash_dumps"), CleanMode::Scan), CleanTotals{});
}

TEST(CleanTasks, UnknownIdEndsTheJobAndTempTaskSums) {
    InstallationBuilder c;
    c.file("Windows/Temp/a.tmp", 10, old_age);
    c.file("Users/ana/AppData/Local/Temp/b.tmp", 20, old_age);
    c.file("Users/ana/AppData/Local/Microsoft/Windows/Explorer/thumbcache_16.db", 30, 1);
    auto ctx = c.shared();

    // The good scan of win_temp is given up: the caller gets the error alone.
    auto scan = clean_scan_task(ctx, {"win_temp", "nope"});
    EXPECT_THAT(scan, vd::test::IsErrorWith(vd::ErrorCode::clean_failed, "categoría desconocida: nope"));
    // The lookup minds case, so this spelling is an unknown id.
    EXPECT_FALSE(clean_run(*ctx, "User_Temp"));
    EXPECT_EQ(unknown_category_message("nope"), "categoría desconocida: nope");

    // The unknown id stands between two good ones, to show that the job stops there: the first
    // category is emptied and the last is not touched.
    auto run = clean_run_task(ctx, {"win_temp", "nope", "user_temp"});
    EXPECT_THAT(run, vd::test::IsErrorWith(vd::ErrorCode::clean_failed, "categoría desconocida: nope"));
    EXPECT_FALSE(fs::exists(c.root() / "Windows/Temp/a.tmp"));  // cleaned before the error
    EXPECT_TRUE(fs::exists(c.root() / "Users/ana/AppData/Local/Temp/b.tmp"));

    auto temp = clean_temp_task(ctx);
    ASSERT_TRUE(temp);
    // a.tmp is already gone from the run above, so b.tmp with 20 bytes and the thumbnail with 30
    // make 2 files and 50 bytes.
    EXPECT_EQ(temp->first, 2u);
    EXPECT_EQ(temp->second, 50u);
}

// A stop seen before a job begins: every job ends with its cancelled text and
// touches nothing; a run says it removed nothing. Unknown ids still come first.
TEST(CleanTasks, AStopRaisedBeforehandTouchesNothing) {
    InstallationBuilder c;
    c.file("Windows/Temp/a.tmp", 10, old_age);
    c.file("Users/ana/AppData/Local/CrashDumps/app.dmp", 20, old_age);
    auto ctx = c.shared();
    // Can be const because the jobs only read the flag.
    const std::atomic<bool> stop{true};
    const std::string nothing = "Limpieza detenida al cerrarse el servicio: 0 archivo(s) eliminados, 0 bytes liberados";
    const std::string scan = "Análisis detenido al cerrarse el servicio";
    struct Case {
        const char* name;
        std::function<vd::Status()> job;
        vd::ErrorCode code;
        std::string message;
    };
    // The jobs return different result types; this reduces them to a plain status, so one table
    // and one check serve them all.
    auto status = [](const auto& r) -> vd::Status {
        if (r) return vd::ok();
        return vd::fail(r.error());
    };
    // In the last case the id is unknown and the stop is raised as well: clean_run_task looks the
    // id up before it reads the flag, so clean_failed wins over cancelled.
    const Case cases[] = {
        {"run task", [&] { return status(clean_run_task(ctx, {"win_temp", "crash_dumps"}, &stop)); },
         vd::ErrorCode::cancelled, nothing},
        {"run", [&] { return status(clean_run(*ctx, "crash_dumps", &stop)); }, vd::ErrorCode::cancelled, nothing},
        {"temp task", [&] { return status(clean_temp_task(ctx, &stop)); }, vd::ErrorCode::cancelled, nothing},
        {"scan task", [&] { return status(clean_scan_task(ctx, {"win_temp"}, &stop)); }, vd::ErrorCode::cancelled,
         scan},
        {"scan", [&] { return status(scan_clean_category(*ctx, "win_temp", &stop)); }, vd::ErrorCode::cancelled,
         scan},
        {"unknown id first", [&] { return status(clean_run_task(ctx, {"nope"}, &stop)); },
         vd::ErrorCode::clean_failed, "categoría desconocida: nope"},
    };
    for (const auto& k : cases) {
        EXPECT_THAT(k.job(), vd::test::IsErrorWith(k.code, k.message)) << k.name;
        // Checked after every job, so a failure names the job that deleted something.
        EXPECT_TRUE(fs::exists(c.root() / "Windows/Temp/a.tmp")) << k.name;
        EXPECT_TRUE(fs::exists(c.root() / "Users/ana/AppData/Local/CrashDumps/app.dmp")) << k.name;
    }
    // The bare walk has no error to return: it reports the stop in its totals.
    const auto walked = walk_clean_category(*ctx, *clean_category_by_id("win_temp"), CleanMode::Run, &stop);
    EXPECT_TRUE(walked.stopped);
    EXPECT_EQ(walked.files, 0u);
    // A flag that stays down changes nothing.
    const std::atomic<bool> down{false};
    // The flag is given but never raised, so the job must go through and clean both categories.
    auto run = clean_run_task(ctx, {"win_temp", "crash_dumps"}, &down);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->size(), 2u);
    EXPECT_FALSE(fs::exists(c.root() / "Windows/Temp/a.tmp"));
}

// What the summary reports as temporary files: the three temporary
// categories, recent files spared as a run would spare them.
TEST(CleanTasks, TempFilesBytesMeasuresTheTemporaryCategories) {
    InstallationBuilder c;
    c.file("Windows/Temp/old.tmp", 3000, 7200);
    c.file("Windows/Temp/fresh.tmp", 5000, 0);  // newer than the category's minimum age
    c.file("Users/ana/AppData/Local/Temp/b.tmp", 20, old_age);
    c.file("Users/ana/AppData/Local/Microsoft/Windows/Explorer/thumbcache_16.db", 30, 1);
    c.file("Windows/MEMORY.DMP", 400, old_age);  // another category
    // 3000 + 20 + 30 = 3050. The 5000 bytes of fresh.tmp fall under the one-hour rule, and the 400
    // bytes of MEMORY.DMP belong to crash_dumps.
    EXPECT_EQ(temp_files_bytes(c.installation()), 3050u);
    EXPECT_EQ(temp_files_bytes(InstallationBuilder{}.installation()), 0u);
}

// SystemRoot may hold bytes that are no text; what reaches the interface is
// text all the same.
TEST(CleanFolders, WindowsFolderShownAsText) {
    InstallationBuilder c;
    // The byte FF cannot occur in valid UTF-8. The folder has to be opened by its raw name and
    // still be shown with U+FFFD in place of that byte.
    c.file("Win\xFF/Temp/a.tmp", 5, old_age);
    const auto map = c.drive_map();
    const vd::platform::Installation context{map, vd::platform::windows_folders(map, "C:", std::string_view{"C:\\Win\xFF"}), {}};
    auto scan = scan_clean_category(context, "win_temp");
    EXPECT_EQ(scan->files, 1u);
    EXPECT_EQ(scan->locations, std::vector<std::string>{"C:\\Win\uFFFD\\Temp"});
    // Examples are built from the same prefix, so they need the replacement as much as the
    // locations.
    EXPECT_EQ(scan->examples, std::vector<std::string>{"C:\\Win\uFFFD\\Temp\\a.tmp"});
}

// File systems such as tmpfs keep whatever time and size a user sets on a
// file in a temporary folder: times far out of range, sizes near 8 EiB.
TEST(CleanLimits, ExtremeTimesAndSizes) {
    struct statfs sfs;
    // The test needs a file system that keeps extreme values; elsewhere they might be clamped or
    // refused.
    if (::statfs("/dev/shm", &sfs) != 0 || sfs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
    InstallationBuilder c{"/dev/shm"};
    struct Case { std::string name; std::int64_t mtime_sec; off_t size; };
    const std::int64_t now = std::time(nullptr);
    // Each huge file is 2^63 - 1 bytes long. Two of them make 2^64 - 2, so adding the third must
    // overflow an unsigned 64-bit sum.
    const std::vector<Case> cases = {
        {"future.tmp", std::int64_t{1} << 62, 1},         // recent, whatever the distance
        {"ancient.tmp", -(std::int64_t{1} << 62), 2},     // older than any age
        {"huge1.tmp", now - old_age, std::numeric_limits<off_t>::max()},
        {"huge2.tmp", now - old_age, std::numeric_limits<off_t>::max()},
        {"huge3.tmp", now - old_age, std::numeric_limits<off_t>::max()},
    };
    for (const auto& f : cases) {
        const fs::path p = c.dir("Windows/Temp") / f.name;
        vd::unique_fd fd{::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
        ASSERT_TRUE(fd);
        // Sets the length without writing data, so the huge files take up almost no space.
        if (::ftruncate(fd.get(), f.size) != 0) GTEST_SKIP() << "no sparse files of that size here";
        const struct timespec t[2] = {{static_cast<time_t>(f.mtime_sec), 0}, {static_cast<time_t>(f.mtime_sec), 0}};
        // Set after ftruncate, because changing the length updates the last-write time.
        ASSERT_EQ(::futimens(fd.get(), t), 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        // Reads the time back: a clamped value would no longer test the age calculation.
        if (st.st_mtim.tv_sec != f.mtime_sec) GTEST_SKIP() << "times are clamped here";
    }
    const auto& context = c.installation();
    auto scan = scan_clean_category(context, "win_temp");
    // The ancient file and the three huge ones; the future file is the one skipped.
    EXPECT_EQ(scan->files, 4u);
    EXPECT_EQ(scan->skipped_recent, 1u);
    // The sum stops at the largest value instead of wrapping to a small number.
    EXPECT_EQ(scan->bytes, std::numeric_limits<std::uint64_t>::max());
    vd::log::set_filter("off");
    auto run = clean_run(context, "win_temp");
    vd::log::set_filter("info");
    EXPECT_EQ(run->files_deleted, 4u);
    EXPECT_EQ(run->bytes_freed, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(fs::exists(c.root() / "Windows/Temp/future.tmp"));
    // Its distance from now does not fit a signed difference safely; the unsigned one still finds
    // it old.
    EXPECT_FALSE(fs::exists(c.root() / "Windows/Temp/ancient.tmp"));
}

// An immutable file cannot be removed even by root: the run counts it as
// locked and keeps its folder.
TEST(CleanErrors, UndeletableFileCountsAsLocked) {
    InstallationBuilder c;
    const fs::path f = c.file("Windows/Temp/held/pinned.tmp", 5, old_age);
    c.file("Windows/Temp/other.tmp", 5, old_age);
    // Opened before the flag is set and kept open, so the same descriptor can clear it again after
    // the run.
    vd::unique_fd fd{::open(f.c_str(), O_RDONLY | O_CLOEXEC)};
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes here";
    // Adds one bit to the flags just read, which leaves the file's other attributes as they were.
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "cannot set the immutable flag";
    auto run = clean_run(c.installation(), "win_temp");
    // Cleared before the checks, because the temporary tree could not be deleted while the file is
    // immutable.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    EXPECT_EQ(run->files_deleted, 1u);
    // The refused removal arrives as EPERM, which belongs to the locked group. The folder that
    // stays because of it is not counted again.
    EXPECT_EQ(run->locked, 1u);
    EXPECT_EQ(run->failed, 0u);
    EXPECT_TRUE(fs::exists(f));
}

// Without the two capabilities that let root ignore permissions, a folder
// that cannot be listed and files whose folder refuses their removal are what
// Windows calls access denied: both count as locked, nothing as failed.
TEST(CleanErrors, AccessDeniedCountsAsLocked) {
    InstallationBuilder c;
    c.file("Windows/Temp/ok.tmp", 5, old_age);
    c.file("Windows/Temp/sealed/inside.tmp", 5, old_age);
    c.file("Windows/Temp/readonly/a.tmp", 5, old_age);
    c.file("Windows/Temp/readonly/b.tmp", 5, old_age);
    ::chmod((c.root() / "Windows/Temp/sealed").c_str(), 0);
    ::chmod((c.root() / "Windows/Temp/readonly").c_str(), 0555);
    const auto& context = c.installation();

    // The child sends its three figures back through this pipe, since its memory is separate from
    // the parent's.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The capabilities are dropped in a child process so that the test process keeps its own for
    // the cleanup and the tests that follow.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // Exit status 2 tells the parent to skip the test, and 3 that the figures could not be
        // sent. _exit also skips the destructors, which would otherwise delete the tree the parent
        // still checks.
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
        // Only the effective set is reduced, and that is the set the kernel consults for
        // permission checks.
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
        vd::log::set_filter("off");
        const auto out = clean_run(context, "win_temp");
        const std::uint64_t figures[3] = {out->files_deleted, out->locked, out->failed};
        if (::write(fds[1], figures, sizeof figures) != sizeof figures) ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::uint64_t figures[3] = {};
    // The parent has closed its own write end, so this read returns 0 if the child ends without
    // writing, instead of waiting forever.
    const ssize_t got = ::read(fds[0], figures, sizeof figures);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod((c.root() / "Windows/Temp/sealed").c_str(), 0755);
    ::chmod((c.root() / "Windows/Temp/readonly").c_str(), 0755);
    // Comes before the check of the byte count, because a child that exits with 2 has sent
    // nothing.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop capabilities here";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof figures));
    EXPECT_EQ(figures[0], 1u);  // ok.tmp
    // The sealed folder fails to open and counts once, with its file never seen. The readonly
    // folder can be listed but refuses both removals: 1 + 2 = 3.
    EXPECT_EQ(figures[1], 3u);  // the sealed folder once, the two read-only files
    EXPECT_EQ(figures[2], 0u);
    EXPECT_TRUE(fs::exists(c.root() / "Windows/Temp/sealed/inside.tmp"));
    EXPECT_TRUE(fs::exists(c.root() / "Windows/Temp/readonly/b.tmp"));
}

// A user who can write the temporary folder swaps one of its subfolders for a
// link to a folder outside while runs go on: nothing outside may be touched.
TEST(CleanRace, SwappedFolderNeverRedirectsTheRun) {
    InstallationBuilder c;
    const vd::test::TempDir outside_dir{"vd-clean-target"};
    const fs::path outside = outside_dir.path();
    // These files are old enough to be deleted, so only the refusal to follow the link protects
    // them.
    for (int i = 0; i < 50; ++i) InstallationBuilder::write_file(outside / ("keep" + std::to_string(i)), 1, old_age);
    const fs::path temp = c.dir("Users/ana/AppData/Local/Temp");
    const fs::path victim = temp / "victim";
    const fs::path parked = temp / "parked";
    const auto& context = c.installation();

    // Ends the swapping thread; it is not passed to the runs, which always go to their end.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        std::error_code ec;
        while (!stop.load()) {
            // is_directory follows links, so the second test is needed to tell a real folder from
            // a link to one. The folder is rebuilt when a run or a failed swap has removed it.
            if (!fs::is_directory(victim, ec) || fs::is_symlink(victim, ec)) {
                fs::remove(victim, ec);
                // The run may empty and remove these at any moment: nothing here may throw.
                fs::create_directories(victim / "a", ec);
                for (int i = 0; i < 20; ++i) {
                    const fs::path f = victim / "a" / std::to_string(i);
                    vd::unique_fd fd{::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
                    // A fixed time far in the past, so the age rule does not spare the files and
                    // the runs have something to delete.
                    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
                    if (fd) ::futimens(fd.get(), old);
                }
            }
            // Moves the real folder aside and puts the link under its name, gives the run a chance
            // to meet it, then puts the folder back. Errors are ignored because a run may have
            // removed either one in between.
            fs::rename(victim, parked, ec);
            fs::create_directory_symlink(outside, victim, ec);
            std::this_thread::yield();
            fs::remove(victim, ec);
            fs::rename(parked, victim, ec);
            fs::remove_all(parked, ec);
            swaps.fetch_add(1);
        }
    });
    vd::log::set_filter("warn");  // one line per run would flood the output
    // Collects what all runs deleted within one second, during which the swaps go on.
    std::uint64_t deleted = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until) deleted += clean_run(context, "user_temp")->files_deleted;
    // Must come before the join, or the thread would never leave its loop.
    stop = true;
    swapper.join();
    vd::log::set_filter("info");

    // All 50 outside files must have survived every run.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(fs::exists(outside / ("keep" + std::to_string(i)))) << i;
    // These two checks show that the race took place: the folder was swapped more than ten times,
    // and the runs did delete files meanwhile.
    EXPECT_GT(swaps.load(), 10);
    EXPECT_GT(deleted, 0u);
    fs::remove_all(outside);
}

}  // namespace
