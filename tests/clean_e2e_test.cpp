// Scans and cleans a generated installation reached through VELDRIN_DRIVES,
// and checks every figure against find(1) over the same host folders.

#include <fcntl.h>

#include "vd/test/installation.hpp"
#include "vd/test/temp_dir.hpp"

#include "vd/base/log.hpp"
#include "vd/clean/clean.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <random>

extern char** environ;

using namespace vd::clean;
using vd::test::InstallationBuilder;
namespace fs = std::filesystem;

namespace {

// Runs find with an argv vector and returns its output.
std::string run_find(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Both ends close on exec, so find keeps just the copy that dup2 puts on descriptor 1. The
    // pipe then reaches its end when find exits.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("find"));
    // These pointers reach into args, which must stay unchanged until the spawn has returned. The
    // casts are there because posix_spawnp takes char* and not const char*.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now, or the read loop would never see the end. Output is
    // drained before waitpid: find would block on a full pipe, and waiting first would then hang
    // both sides.
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return out;
}

struct FindTotals {
    std::uint64_t files = 0, bytes = 0;
    friend bool operator==(const FindTotals&, const FindTotals&) = default;
};

// Expects one decimal size per line, as -printf "%s\n" gives. For "10\n4096\n" the first pass
// takes "10" and moves to position 3, the second takes "4096" and moves to 8, the end: 2 files,
// 4106 bytes. A last line without a line feed counts too, and empty text gives zeros.
FindTotals sum_sizes(const std::string& out) {
    FindTotals t;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t nl = out.find('\n', pos);
        t.bytes += std::stoull(out.substr(pos, nl - pos));
        ++t.files;
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return t;
}

// What find counts in the category's matched locations, with the same rules
// said in find's own terms.
FindTotals find_category(const vd::platform::DriveMap& map, const CleanCategoryDef& row,
                         const std::vector<std::string>& locations, bool recent_only) {
    FindTotals total;
    for (const auto& loc : locations) {
        // The location must lie on a drive of the map, since the result is dereferenced unchecked.
        const std::string host = *map.to_host(loc);
        // -P keeps find from following links, so together with -type f the planted links add
        // neither files nor bytes.
        std::vector<std::string> args{"-P", host};
        // A location can be a file itself. Then -maxdepth 0 tests the starting point alone; for a
        // folder, -mindepth 1 leaves out the folder and takes what is below it.
        const bool is_file = vd::same_windows_name(vd::platform::win_file_name(loc), "MEMORY.DMP") ||
                             row.id == "thumbnails";
        args.insert(args.end(), {is_file ? "-maxdepth" : "-mindepth", is_file ? "0" : "1", "-xdev", "-type", "f"});
        // -ipath ignores case, as Windows names do, and its * also matches slashes, so the second
        // pattern covers every depth below a kept folder.
        for (const auto keep : row.keep_names) {
            // Kept names directly inside the location, and everything below a kept folder.
            args.insert(args.end(), {"!", "-ipath", host + "/" + std::string{keep}});
            args.insert(args.end(), {"!", "-ipath", host + "/" + std::string{keep} + "/*"});
        }
        // Rows with an age limit are split at 60 minutes: +60 gives what may be cleaned, -60 what
        // is skipped as recent. A row without a limit has no recent files, so in that mode its
        // locations add nothing.
        if (row.min_age != 0) args.insert(args.end(), {"-mmin", recent_only ? "-60" : "+60"});
        else if (recent_only) continue;
        args.insert(args.end(), {"-printf", "%s\n"});
        const FindTotals t = sum_sizes(run_find(args));
        total.files += t.files;
        total.bytes += t.bytes;
    }
    return total;
}

// A few thousand files across every category of three profiles and two
// drives, with recent files, kept names and planted links.
void generate(InstallationBuilder& c, const fs::path& d_drive, const fs::path& outside) {
    // The fixed seed makes the same tree on each run, so a failure can be repeated. Adding or
    // reordering calls to pick changes everything generated after them.
    std::mt19937 rng(20261218);
    // Gives 0 to n - 1; n must be above zero because it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto random_tree = [&](const fs::path& base, int files, bool with_recent) {
        for (int i = 0; i < files; ++i) {
            // Up to three nested folders, for example base/d1/d0/f17.tmp. The running number keeps
            // names distinct within a tree, so asking for 400 files gives 400. About one in five
            // ends in .TMP, to vary the case.
            fs::path p = base;
            for (int depth = pick(4); depth > 0; --depth) p /= "d" + std::to_string(pick(3));
            p /= "f" + std::to_string(i) + (pick(5) == 0 ? ".TMP" : ".tmp");
            // Ages are in seconds. Recent files are under 1800 and the others at least 7200, well
            // to either side of the hour used by find_category, so the time the test takes does
            // not move a file across the limit.
            const std::int64_t age = with_recent && pick(4) == 0 ? pick(1800) : 7200 + pick(100000);
            InstallationBuilder::write_file(p, static_cast<std::uint64_t>(pick(5000)), age);
        }
    };
    for (const std::string user : {"ana", "Bob", "Public"}) {
        const fs::path home = c.root() / "Users" / user;
        const fs::path local = home / "AppData/Local";
        random_tree(local / "Temp", 400, true);
        if (user != "Public") {  // at most 12 locations are listed, and find is given those
            random_tree(local / "Google/Chrome/User Data/Default/Cache/Cache_Data", 150, false);
            random_tree(local / "Google/Chrome/User Data/Profile 2/Code Cache", 100, false);
            random_tree(local / "Google/Chrome/User Data/Default/GPUCache", 20, false);
            random_tree(local / "Microsoft/Edge/User Data/Default/Cache/Cache_Data", 120, false);
            random_tree(local / "Mozilla/Firefox/Profiles/abc.default-release/cache2", 130, false);
        }
        random_tree(local / "CrashDumps", 5, false);
        // The documents and browser extensions, like the cookies and the icon cache below, are
        // there to be left alone. The totals over both drives at the end would show it if they
        // were deleted without being counted.
        random_tree(home / "Documents", 50, false);
        random_tree(local / "Google/Chrome/User Data/Default/Extensions", 40, false);
        // Makes thumbcache_16.db, thumbcache_32.db and thumbcache_64.db with 1000, 1001 and 1002
        // bytes.
        for (int i = 0; i < 3; ++i)
            InstallationBuilder::write_file(local / "Microsoft/Windows/Explorer" / ("thumbcache_" + std::to_string(16 << i) + ".db"),
                                     1000 + i, 10);
        InstallationBuilder::write_file(local / "Microsoft/Windows/Explorer/iconcache_16.db", 10, 10);
        InstallationBuilder::write_file(local / "Google/Chrome/User Data/Default/Cookies", 10, 10);
        // The links lead to a folder outside both drives. The second one is made before its target
        // data.bin is written further down, which a symbolic link allows.
        fs::create_directory_symlink(outside, local / "Temp/planted");
        fs::create_symlink(outside / "data.bin", local / "Temp/d0/planted-file");
    }
    // A link that looks like one more profile. The Temp tree placed under outside at the end is
    // what would be cleaned if the link were taken for a real user folder.
    fs::create_directory_symlink(outside, c.root() / "Users/All Users");
    random_tree(c.root() / "Windows/Temp", 300, true);
    random_tree(c.root() / "Windows/SoftwareDistribution/Download", 80, true);
    random_tree(c.root() / "Windows/Minidump", 4, false);
    random_tree(c.root() / "Windows/System32", 60, false);
    InstallationBuilder::write_file(c.root() / "Windows/MEMORY.DMP", 123456, 10);
    for (const fs::path& drive : {c.root(), d_drive}) {
        for (const std::string sid : {"S-1-5-21-1001", "S-1-5-21-1002"}) {
            random_tree(drive / "$Recycle.Bin" / sid, 60, false);
            InstallationBuilder::write_file(drive / "$Recycle.Bin" / sid / "desktop.ini", 129, 10);
        }
    }
    InstallationBuilder::write_file(outside / "data.bin", 4096, 7200);
    random_tree(outside / "AppData/Local/Temp", 30, false);
}

TEST(CleanEndToEnd, ScanAndRunAgreeWithFind) {
    InstallationBuilder c;
    const fs::path d = c.add_drive('D', vd::platform::DriveType::fixed);
    const vd::test::TempDir outside_dir{"vd-clean-e2e-outside"};
    const fs::path outside = outside_dir.path();
    generate(c, d, outside);
    // Names and sizes of everything outside the drives, compared with the same listing after the
    // cleaning.
    const std::string before_outside = run_find({"-P", outside.string(), "-printf", "%p %s\n"});

    ::setenv("VELDRIN_DRIVES", ("C=" + c.root().string() + ",D=" + d.string()).c_str(), 1);
    ::unsetenv("SystemDrive");
    ::unsetenv("SystemRoot");
    // The drives are read from the variable set just above, in the form C=folder,D=folder.
    // SystemDrive and SystemRoot are cleared first so that the runner's environment has no say.
    auto map = vd::platform::DriveMap::from_env();
    ::unsetenv("VELDRIN_DRIVES");
    ASSERT_TRUE(map) << map.error().message;
    auto context = std::make_shared<const vd::platform::Installation>(
        *map, vd::platform::windows_folders(*map, std::nullopt, std::nullopt), vd::platform::WindowsEnv{});

    std::vector<std::string> ids;
    for (const auto& row : clean_categories()) ids.emplace_back(row.id);
    auto scans = clean_scan_task(context, ids);
    ASSERT_TRUE(scans);
    // A new cleaning category needs this number changed, and files for it in generate, because
    // each category must find something below.
    ASSERT_EQ(scans->size(), 7u);

    // Taken over both whole drives before anything is deleted, so files that belong to no category
    // are counted as well.
    const FindTotals all_before = sum_sizes(run_find({"-P", c.root().string(), d.string(), "-type", "f", "-printf", "%s\n"}));
    std::map<std::string, FindTotals> expected;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Results are matched to the table by position, so the scan must answer in the order of
        // the ids it was given.
        const auto& scan = (*scans)[i];
        const CleanCategoryDef& row = clean_categories()[i];
        ASSERT_LT(scan.locations.size(), 12u) << row.id;  // every location is listed, so find sees them all
        const FindTotals f = find_category(*map, row, scan.locations, false);
        // Without this, a category where both sides found nothing would pass.
        EXPECT_GT(f.files, 0u) << row.id;
        EXPECT_EQ((FindTotals{scan.files, scan.bytes}), f) << row.id;
        EXPECT_EQ(scan.skipped_recent, find_category(*map, row, scan.locations, true).files) << row.id;
        expected[scan.id] = f;
    }

    vd::log::set_filter("warn");
    auto runs = clean_run_task(context, ids);
    vd::log::set_filter("info");
    ASSERT_TRUE(runs);
    std::uint64_t deleted = 0, freed = 0;
    for (const auto& out : *runs) {
        // Looked up by id, so the order of the run's results does not matter. An unknown id would
        // be compared with zeros.
        EXPECT_EQ((FindTotals{out.files_deleted, out.bytes_freed}), expected[out.id]) << out.id;
        EXPECT_EQ(out.locked + out.failed, 0u) << out.id;
        deleted += out.files_deleted;
        freed += out.bytes_freed;
    }
    const FindTotals all_after = sum_sizes(run_find({"-P", c.root().string(), d.string(), "-type", "f", "-printf", "%s\n"}));
    // The totals must fall by exactly what the run reported: one file deleted without being
    // counted, anywhere on the two drives, breaks the equality.
    EXPECT_EQ(all_after.files, all_before.files - deleted);
    EXPECT_EQ(all_after.bytes, all_before.bytes - freed);
    EXPECT_EQ(run_find({"-P", outside.string(), "-printf", "%p %s\n"}), before_outside);

    // What is left in the cleaned folders is exactly what the rules spare.
    auto rescan = clean_scan_task(context, ids);
    ASSERT_TRUE(rescan);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ((*rescan)[i].files, 0u) << ids[i];
        // The recent files were spared, so the second scan must skip the same number again.
        EXPECT_EQ((*rescan)[i].skipped_recent, (*scans)[i].skipped_recent) << ids[i];
        // Matched folders stay; matched files (thumbnail caches, MEMORY.DMP) are gone.
        std::vector<std::string> still_there;
        for (const auto& loc : (*scans)[i].locations)
            if (fs::is_directory(*map->to_host(loc))) still_there.push_back(loc);
        EXPECT_EQ((*rescan)[i].locations, still_there) << ids[i];
    }
    fs::remove_all(outside);
}

}  // namespace
