/*
 * Exercises file replacement and folder creation against real temporary directories. Each case
 * looks at the returned errno, the content left under the name, the permission bits and the
 * directory listing, which would reveal a forgotten temporary file. One test runs many saves in
 * parallel on the same target to show that readers end up with one complete version.
 */
#include "vd/base/replace_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vd/base/make_folders.hpp"
#include "vd/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted because directory iteration has no specified order.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
}

// Umask 0 for one test: what a file gets is the mode asked for, not more.
struct NoUmask {
    mode_t old = ::umask(0);
    ~NoUmask() { ::umask(old); }
};

TEST(ReplaceFile, WritesReplacesOrRefusesAndLeavesOnlyTheFile) {
    struct Case {
        const char* name;
        bool existing;
        vd::Replace replace;
        int error;
        const char* content;
    };
    const Case cases[] = {
        {"new file", false, vd::Replace::no, 0, "nuevo"},
        {"new file, replacing allowed", false, vd::Replace::yes, 0, "nuevo"},
        {"over a file", true, vd::Replace::yes, 0, "nuevo"},
        {"never over a file", true, vd::Replace::no, EEXIST, "viejo"},
    };
    NoUmask no_umask;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vd::test::TempDir dir;
        // The stream is a temporary, so the old file is flushed and closed before replace_file
        // runs.
        if (c.existing) std::ofstream(dir / "f.json") << "viejo";
        EXPECT_EQ(vd::replace_file(AT_FDCWD, (dir / "f.json").string(), "nuevo", 0640, c.replace), c.error);
        EXPECT_EQ(read(dir / "f.json"), c.content);
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"f.json"});
        // Only checked on success: a refused save leaves the old file with whatever mode it was
        // created with.
        if (c.error == 0) EXPECT_EQ(mode_of(dir / "f.json"), 0640u);
    }
}

TEST(ReplaceFile, RelativeToAFolderDescriptor) {
    vd::test::TempDir dir;
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vd::replace_file(fd, "a", "1", 0600, vd::Replace::yes), 0);
    // The second save has different, longer content, so reading "22" below proves that the first
    // file was replaced.
    EXPECT_EQ(vd::replace_file(fd, "a", "22", 0600, vd::Replace::yes), 0);
    ::close(fd);
    EXPECT_EQ(read(dir / "a"), "22");
    // The parent folder is not created on demand; opening it fails and that errno is returned.
    EXPECT_EQ(vd::replace_file(AT_FDCWD, (dir / "missing" / "a").string(), "1", 0600, vd::Replace::yes), ENOENT);
}

TEST(ReplaceFile, SavesAtOnceNeverShareATemporaryFile) {
    vd::test::TempDir dir;
    const fs::path target = dir / "server.json";
    // -1 marks a thread that never saved. It also satisfies the loop's <= 0 test, so the first
    // round runs.
    std::vector<int> results(12, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            // A positive errno ends the loop and stays in results, where a later success can't
            // hide it. Each thread writes only its own element, so no lock is needed.
            for (int round = 0; round < 50 && results[i] <= 0; ++round)
                results[i] = vd::replace_file(AT_FDCWD, target.string(), std::string(1000, char('a' + i)), 0644,
                                              vd::Replace::yes);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], 0) << i;
    const std::string last = read(target);
    ASSERT_EQ(last.size(), 1000u);
    // Each thread writes 1000 copies of its own letter, so any mixture of two saves would show up
    // as a second letter.
    EXPECT_EQ(last, std::string(1000, last[0])) << "one save whole, never two mixed";
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"server.json"});
}

TEST(MakeFolders, CreatedFoldersGetTheirModeWhateverTheUmask) {
    NoUmask no_umask;
    vd::test::TempDir dir;
    ASSERT_TRUE(vd::make_folders(dir / "a" / "b").has_value());
    EXPECT_EQ(mode_of(dir / "a"), 0755u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0755u);
    std::ofstream(dir / "file") << "x";
    auto under_file = vd::make_folders(dir / "file" / "data");
    ASSERT_FALSE(under_file.has_value());
    // The parent exists but is a regular file, so only "data" counts as missing and mkdir on it
    // fails with ENOTDIR.
    EXPECT_EQ(vd::make_folders_errno(dir / "file" / "data"), ENOTDIR);
}

}  // namespace
