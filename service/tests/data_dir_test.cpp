/*
 * Checks where the service keeps its data and the small system helpers around that choice. The
 * folder comes from an environment value if there is one, then from a flag file beside the
 * program, then from a fixed default, and choosing it creates nothing. Creating folders is a
 * separate step with its own rules on mode and owner. The remaining tests cover the shape of an
 * id, the clock and the root check. Tests that write files do so in a temporary folder of their
 * own.
 */
#include "data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "vd/base/make_folders.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::service {
namespace {

namespace fs = std::filesystem;
using vd::test::TempDir;
using vd::test::write_file;

TEST(DataDir, FollowsVariableThenPortableFlagThenDefault) {
    TempDir dir;
    fs::path exe = dir / "veldrin-service";
    write_file(exe, "");
    fs::path other = dir / "other";
    fs::create_directory(other);
    fs::path other_exe = other / "veldrin-service";
    fs::create_directory(other / "portable.flag");  // a folder does not count

    fs::path linked = dir / "linked";
    fs::create_directory(linked);
    write_file(dir / "real.flag", "");
    fs::create_symlink(dir / "real.flag", linked / "portable.flag");  // links are followed

    // Written in the parent of the other two program folders as well as beside the first program.
    // The case with the folder flag still expects the default, so a flag one level up does not
    // count.
    write_file(dir / "portable.flag", "");

    struct Case {
        const char* name;
        // Null stands for a variable that is not set, and "" for one that is set but empty. The
        // two lead to different folders.
        const char* env;
        std::optional<fs::path> exe;
        fs::path expected;
    };
    // A set variable wins even when it is empty, and its text is used as it stands: spaces are not
    // trimmed and a relative path is not made absolute.
    const Case cases[] = {
        {"variable wins over the flag", "/srv/vd", exe, "/srv/vd"},
        {"empty variable is an empty path", "", exe, ""},
        {"variable kept unchanged", "  rel/dir ", exe, "  rel/dir "},
        {"flag beside the program", nullptr, exe, dir / "data"},
        {"flag that is a folder", nullptr, other_exe, fs::path(kDefaultDataDir)},
        {"flag that is a link to a file", nullptr, linked / "veldrin-service", linked / "data"},
        {"no executable known", nullptr, std::nullopt, fs::path(kDefaultDataDir)},
        {"executable without a folder", nullptr, fs::path("veldrin-service"), fs::path(kDefaultDataDir)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_dir_from(c.env, c.exe), c.expected) << c.name;
    }
    EXPECT_EQ(portable_data_dir(exe), dir / "data");
    EXPECT_EQ(portable_data_dir(other_exe), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "data")) << "naming the folder must not create it";
}

TEST(DataDir, RunningProgramIsFound) {
    auto exe = current_executable();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(fs::exists(*exe));
}

TEST(DataDir, CreatedFoldersAreNotWritableByOthers) {
    TempDir dir;
    mode_t old = ::umask(0);  // the worst umask a service could inherit
    fs::path nested = dir / "a" / "b" / "c";
    // With a umask of 0 the requested mode reaches the disk unmasked, so the 0755 found below must
    // come from the function itself.
    auto made = vd::make_folders(nested);
    ::umask(old);
    // The umask belongs to the whole process, so it is put back before the first check that can
    // leave the test.
    ASSERT_TRUE(made.has_value()) << made.error().message;
    for (fs::path p : {dir / "a", dir / "a" / "b", nested}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
        // one of those would fail as well.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
        EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    }
    // An existing folder keeps its own mode.
    fs::path existing = dir / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0700);
    ASSERT_TRUE(vd::make_folders(existing).has_value());
    struct stat st{};
    ::stat(existing.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A regular file in the place of the folder is an error, not an existing folder to accept, and
    // so is an empty path.
    write_file(dir / "file", "x");
    EXPECT_FALSE(vd::make_folders(dir / "file").has_value());
    EXPECT_FALSE(vd::make_folders("").has_value());
}

TEST(DataDir, UuidShape) {
    // The check is on length and characters, not on layout: 36 characters, each a hex digit of
    // either case or a hyphen, so a text of hyphens alone passes. Braces make the text 38 long and
    // it is refused.
    const std::pair<std::string_view, bool> cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"------------------------------------", true},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"123e4567-e89b-12d3-a456-42661417400\xC3", false},
        {"", false},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(is_uuid_like(text), expected) << text;
}

TEST(DataDir, UnixNowIsWholeSecondsOfTheWallClock) {
    using namespace std::chrono;
    // Reading the clock on both sides allows for a second that ticks over during the test, and
    // equality is accepted at both ends.
    auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    uint64_t now = unix_now();
    auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, static_cast<uint64_t>(before));
    EXPECT_LE(now, static_cast<uint64_t>(after));
}

// The effective user id counts here, not the real one.
TEST(DataDir, ElevationIsRootUid) { EXPECT_EQ(is_elevated(), ::geteuid() == 0); }

}  // namespace
}  // namespace vd::service
