/*
 * Runs the tree walk and its helpers on real temporary folders holding links, a pipe or mounts.
 * Recorder is the visitor: it notes the entries it is called with and, with remove set, deletes
 * files and emptied folders, so one walk serves both listing and deletion. The walk helper opens
 * the top folder, runs walk_tree and returns whether everything below it is gone. Other tests call
 * stat_entry and then open_checked_subdir directly and change the folder in between. Tests that
 * mount something skip when the first mount is refused.
 */
#include "vd/platform/walk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "vd/test/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vd::platform;
using vd::test::TempDir;

namespace {

// O_NOFOLLOW makes the open fail when the top folder is itself a link, so a walk cannot start
// behind one.
vd::unique_fd open_top(const fs::path& p) {
    return vd::unique_fd{::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

// Records what the walk meets, relative to the walked folder.
struct Recorder : WalkVisitor {
    std::set<std::string> files, reparse, too_deep, left;
    std::uint64_t bytes = 0;
    bool remove = false;  // delete files and emptied folders
    // Length of the top folder's text at the front of an entry path; it must be set before the
    // walk starts.
    std::size_t prefix = 0;

    // Copies the text, because the walk keeps changing its one path buffer. With prefix 1,
    // "T/a/one" is kept as "/a/one".
    std::string rel(const WalkEntry& e) const { return std::string{e.path.substr(prefix)}; }
    bool on_file(const WalkEntry& e) override {
        files.insert(rel(e));
        bytes += e.st->size;
        // Without remove the answer is true although the file stays; on_leave tests remove itself,
        // so no folder is deleted on the strength of it.
        return !remove || ::unlinkat(e.dir_fd, e.name, 0) == 0;
    }
    void on_reparse(const WalkEntry& e) override { reparse.insert(rel(e)); }
    void on_too_deep(const WalkEntry& e) override { too_deep.insert(rel(e)); }
    bool on_leave(const WalkEntry& e, bool all_gone) override {
        left.insert(rel(e));
        // dir_fd is the folder holding this one, which is why the name can be removed through it.
        // A folder with something left inside is not even tried.
        return remove && all_gone && ::unlinkat(e.dir_fd, e.name, AT_REMOVEDIR) == 0;
    }
};

bool walk(const fs::path& top, Recorder& r, unsigned max_depth = 64) {
    // "T" is only a label: the tree is reached through the descriptor, so the text need not name a
    // real path. The prefix of 1 is its length.
    std::string path = "T";
    r.prefix = 1;
    const bool gone = walk_tree(open_top(top), path, '/', max_depth, r);
    EXPECT_EQ(path, "T");  // the buffer is handed back as it came
    return gone;
}

TEST(WalkTree, VisitsFilesAndNeverEntersLinks) {
    TempDir t, outside;
    t.mkdir("a/b");
    t.touch("a/one", 10);
    t.touch("a/b/two", 5);
    t.touch("top", 1);
    outside.touch("secret", 7);
    fs::create_directory_symlink(outside.path(), t.path() / "a/dirlink");
    fs::create_symlink(outside.path() / "secret", t.path() / "a/b/filelink");
    // A pipe is neither folder nor link, so it is reported as a file. Its size is 0.
    ASSERT_EQ(::mkfifo((t.path() / "a/pipe").c_str(), 0600), 0);

    Recorder r;
    EXPECT_FALSE(walk(t.path(), r));
    EXPECT_EQ(r.files, (std::set<std::string>{"/a/one", "/a/b/two", "/top", "/a/pipe"}));
    EXPECT_EQ(r.reparse, (std::set<std::string>{"/a/dirlink", "/a/b/filelink"}));
    // The walked folder itself is missing here, since on_leave is called only for folders below
    // it.
    EXPECT_EQ(r.left, (std::set<std::string>{"/a", "/a/b"}));
    // 10 + 5 + 1, and 0 for the pipe. Following filelink would add the 7 bytes of its target.
    EXPECT_EQ(r.bytes, 16u);
}

TEST(WalkTree, RemovingSparesLinksTargetsAndTheirFolders) {
    TempDir t, outside;
    t.mkdir("keep/deeper");
    t.mkdir("empty/inner");
    t.touch("keep/deeper/f");
    t.touch("empty/inner/g");
    outside.touch("secret");
    fs::create_directory_symlink(outside.path(), t.path() / "keep/deeper/link");

    Recorder r;
    r.remove = true;
    // The spared link keeps "deeper", and through it "keep", so the walk cannot report everything
    // gone, although "empty" is removed whole.
    EXPECT_FALSE(walk(t.path(), r));
    EXPECT_TRUE(fs::exists(outside.path() / "secret"));
    EXPECT_TRUE(fs::is_symlink(t.path() / "keep/deeper/link"));
    EXPECT_FALSE(fs::exists(t.path() / "keep/deeper/f"));
    EXPECT_FALSE(fs::exists(t.path() / "empty"));
    EXPECT_TRUE(fs::exists(t.path()));
}

// An entry removed by someone else between the listing and its stat is gone,
// and does not keep its folder from being removed.
TEST(WalkTree, EntryVanishingAfterListingCountsAsGone) {
    struct Vanishing : Recorder {
        // Called after the name was listed and before its stat, so deleting the file here hits
        // exactly that gap.
        bool on_name(const WalkEntry& e) override {
            if (std::string_view{e.name} == "vanish") ::unlinkat(e.dir_fd, e.name, 0);
            return true;
        }
    };
    TempDir t;
    t.mkdir("sub");
    t.touch("sub/vanish");
    Vanishing r;
    r.remove = true;
    EXPECT_TRUE(walk(t.path(), r));
    EXPECT_FALSE(fs::exists(t.path() / "sub"));
    EXPECT_TRUE(r.files.empty());
}

TEST(WalkTree, DepthLimitAndNoRecursion) {
    TempDir t;
    std::string rel = "d";
    // Gives 71 nested folders with one file in the last, beyond the limit of 64 and well within
    // 500.
    for (int i = 0; i < 70; ++i) rel += "/d";
    t.mkdir(rel);
    t.touch(rel + "/f");

    Recorder limited;
    EXPECT_FALSE(walk(t.path(), limited, 64));
    ASSERT_EQ(limited.too_deep.size(), 1u);
    // The walked folder is depth 0; "d" is 1; the 65th level is not listed.
    EXPECT_EQ(std::count(limited.too_deep.begin()->begin(), limited.too_deep.begin()->end(), 'd'), 65);
    EXPECT_TRUE(limited.files.empty());

    Recorder all;
    all.remove = true;
    // Deletion works from the innermost folder outwards, and the top folder stays, now empty.
    EXPECT_TRUE(walk(t.path(), all, 500));
    EXPECT_EQ(all.files.size(), 1u);
    EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(WalkTree, MountPointIsNotEntered) {
    TempDir t;
    const fs::path mnt = t.mkdir("mnt");
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mount not permitted";
    { std::ofstream{mnt / "inside"} << "x"; }
    Recorder r;
    r.remove = true;
    walk(t.path(), r);
    // The tmpfs has a device of its own, so its folder is reported as a reparse point and the file
    // inside survives a removing walk.
    EXPECT_EQ(r.reparse, std::set<std::string>{"/mnt"});
    EXPECT_TRUE(fs::exists(mnt / "inside"));
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// Undoes a mount when the test ends, before its folders are removed.
struct Unmount {
    fs::path at;
    // Locals are destroyed in reverse order, so an Unmount has to be declared after the TempDir it
    // belongs to. MNT_DETACH lets the unmount succeed even while the mount is busy.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
};

// A bind mount keeps the device of its source when both lie on one file
// system; it is still a mount point, and so a reparse point.
TEST(WalkTree, BindMountsAreReparsePoints) {
    TempDir t, outside;
    outside.touch("precious", 7);
    const fs::path folder = t.mkdir("a/bindm");
    // A bind mount of a file needs an existing file as its target, so this one is created first.
    t.touch("a/bound.tmp", 1);
    t.touch("a/own.tmp", 3);
    if (::mount(outside.path().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not permitted here (" << std::strerror(errno) << "); they need root";
    Unmount folder_mount{folder};
    // The first bind mount has shown that mounting is permitted, so a failure here is an error and
    // no reason to skip.
    ASSERT_EQ(::mount((outside.path() / "precious").c_str(), (t.path() / "a/bound.tmp").c_str(), nullptr, MS_BIND,
                      nullptr), 0);
    Unmount file_mount{t.path() / "a/bound.tmp"};

    Recorder r;
    r.remove = true;
    EXPECT_FALSE(walk(t.path(), r));
    EXPECT_EQ(r.reparse, (std::set<std::string>{"/a/bindm", "/a/bound.tmp"}));
    EXPECT_EQ(r.files, std::set<std::string>{"/a/own.tmp"});
    EXPECT_TRUE(fs::exists(outside.path() / "precious"));
}

// A folder bound onto itself after its stat keeps device and inode: the
// checked open still refuses to enter it.
TEST(WalkTree, CheckedOpenRefusesAFolderMountedAfterItsStat) {
    TempDir t;
    const fs::path folder = t.mkdir("c");
    vd::unique_fd top = open_top(t.path());
    struct stat st;
    ASSERT_EQ(::fstat(top.get(), &st), 0);
    EntryStat c;
    // Taken before the mount, so c describes a plain folder; the open below has to notice what
    // changed since.
    ASSERT_EQ(stat_entry(top.get(), "c", st.st_dev, c), 0);
    ASSERT_EQ(c.kind, EntryKind::folder);
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not permitted here (" << std::strerror(errno) << "); they need root";
    Unmount unmount{folder};
    vd::unique_fd out;
    EXPECT_EQ(open_checked_subdir(top.get(), "c", c, out), EXDEV);
    EXPECT_FALSE(out);
    // A new stat does see the mount: the same name is now a reparse point.
    EntryStat again;
    ASSERT_EQ(stat_entry(top.get(), "c", st.st_dev, again), 0);
    EXPECT_EQ(again.kind, EntryKind::reparse);
}

TEST(WalkTree, CheckedOpenRefusesSwappedFolder) {
    TempDir t;
    t.mkdir("a");
    t.mkdir("b");
    vd::unique_fd top = open_top(t.path());
    EntryStat a;
    ASSERT_EQ(stat_entry(top.get(), "a", 0, a), 0);
    EXPECT_EQ(a.kind, EntryKind::reparse);  // another device than 0
    struct stat st;
    ASSERT_EQ(::fstat(top.get(), &st), 0);
    // With the real device of the parent the same entry is a folder, and "a" now holds the
    // identity that the checked opens compare against.
    ASSERT_EQ(stat_entry(top.get(), "a", st.st_dev, a), 0);
    EXPECT_EQ(a.kind, EntryKind::folder);

    // "a" replaced by another folder after the stat, then by a link.
    fs::rename(t.path() / "a", t.path() / "old");
    // The name is right and it is a real folder, but not the one that was examined, hence ESTALE.
    fs::rename(t.path() / "b", t.path() / "a");
    vd::unique_fd out;
    EXPECT_EQ(open_checked_subdir(top.get(), "a", a, out), ESTALE);
    fs::remove(t.path() / "a");
    // The link leads to the very folder that was examined, so comparing identity after following
    // it would find a match. The refusal has to come from not following links.
    fs::create_directory_symlink(t.path() / "old", t.path() / "a");
    const int err = open_checked_subdir(top.get(), "a", a, out);
    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << err;
    EXPECT_FALSE(out);
}

// tmpfs keeps any second count a user sets; 100 ns units saturate instead of
// overflowing.
TEST(WalkTree, LastWriteTimeSaturates) {
    struct Case { std::int64_t sec; long nsec; std::int64_t expected; };
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Times count 100 ns units from 1970: 1 s and 500 ns give 10,000,000 + 5. The third row lies
    // just inside the range; 2^62 seconds times 10,000,000 lies far outside on either side.
    const std::vector<Case> cases = {
        {1, 500, 10'000'005},
        {-1, 0, -10'000'000},
        {max / 10'000'000 - 1, 0, (max / 10'000'000 - 1) * 10'000'000},
        {std::int64_t{1} << 62, 0, max},
        {-(std::int64_t{1} << 62), 0, min},
    };
    const fs::path dir = "/dev/shm";
    struct statfs sfs;
    if (::statfs(dir.c_str(), &sfs) != 0 || sfs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const TempDir folder{"vd-walk", dir};
    const fs::path root = folder.path();
    vd::unique_fd top = open_top(root);
    struct stat top_st;
    ASSERT_EQ(::fstat(top.get(), &top_st), 0);
    const fs::path f = root / "f";
    { std::ofstream{f} << "x"; }
    for (const auto& c : cases) {
        // Sets access and modification time alike; only the latter is checked.
        const struct timespec times[2] = {{static_cast<time_t>(c.sec), c.nsec}, {static_cast<time_t>(c.sec), c.nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        EntryStat st;
        ASSERT_EQ(stat_entry(top.get(), "f", top_st.st_dev, st), 0);
        EXPECT_EQ(st.mtime_100ns, c.expected) << c.sec;
    }
}

TEST(WalkTree, LookupNameFallsBackToCaseInsensitive) {
    TempDir t;
    t.mkdir("AppData");
    t.touch("appdata.txt");
    vd::unique_fd top = open_top(t.path());
    EXPECT_EQ(lookup_name(top.get(), "AppData"), "AppData");
    // The result is the spelling on disk, not the one asked for, so it can be used to open the
    // entry on a case-sensitive file system.
    EXPECT_EQ(lookup_name(top.get(), "APPDATA"), "AppData");
    EXPECT_EQ(lookup_name(top.get(), "AppData.TXT"), "appdata.txt");
    EXPECT_EQ(lookup_name(top.get(), "missing"), std::nullopt);
    EXPECT_EQ(lookup_name(top.get(), ""), std::nullopt);
    // Non-ASCII letters fold as Windows folds them (vd::same_windows_name).
    t.mkdir("Configuración");
    EXPECT_EQ(lookup_name(top.get(), "CONFIGURACIÓN"), "Configuración");
    EXPECT_EQ(lookup_name(top.get(), "CONF\xC4\xB0GURACIÓN"), std::nullopt);  // İ is not I
}

}  // namespace
