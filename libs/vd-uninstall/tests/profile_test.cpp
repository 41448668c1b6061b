/*
 * Checks the rules that decide which folders an uninstall may touch, and how the folder layout of
 * an installation is found. Names are reduced to keys for comparison, and paths are judged against
 * a profile context: whether one is removable, may be the application's own folder, or holds
 * another application. The plain tests use a context written out by hand; the fixture tests derive
 * one from environment variables, the Users folder and the profile list. Sizes and lookups on disk
 * come last, where links are not followed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "uninstall_fixture.hpp"
#include "vd/uninstall/profile.hpp"

namespace vd::uninstall {
namespace {

using namespace vd::uninstall::testing;
using ::testing::ElementsAre;

TEST(NameKey, LettersAndNumbersLowerCased) {
    struct Case {
        const char* text;
        const char* key;
    };
    // Spaces and punctuation vanish, so "Foo-Bar 2.0" becomes foobar20. The expected text for İ is
    // the letter i and the combining dot U+0307, bytes CC 87. The input with the invalid byte is
    // written as two literals because \xFFb would be read as one hex escape.
    const Case cases[] = {
        {"Zenit Painter 2024", "zenitpainter2024"},
        {"Foo-Bar 2.0", "foobar20"},
        {"   ", ""},
        {"Ñandú Café", "ñandúcafé"},
        {"İstanbul", "i\xCC\x87stanbul"},  // full mapping: two characters
        {"Ⅻ²", "ⅻ²"},                      // letter and other numbers count
        {"a\xFF" "b", "ab"},                 // invalid bytes are no letters
        {"日本語 App", "日本語app"},
    };
    for (const Case& c : cases) EXPECT_EQ(name_key(c.text), c.key) << c.text;
}

TEST(GenericName, ShortKeysAndTheWordList) {
    struct Case {
        const char* key;
        bool generic;
    };
    // Keys such as hp and abc are generic for their length alone, asus and microsoft by the word
    // list; zenit is neither too short nor listed. The argument is a key as name_key makes it, not
    // a raw name.
    const Case cases[] = {{"hp", true},      {"asus", true},  {"microsoft", true}, {"wow6432node", true},
                          {"zenit", false},  {"abc", true},   {"", true},          {"ñu", true},
                          {"nvidiacorporation", true}, {"zenitsoft", false}};
    for (const Case& c : cases) EXPECT_EQ(is_generic_name(c.key), c.generic) << c.key;
}

// Has no disk behind it, so the tests that use it depend on path text alone. Common Files needs
// its own entry: it lies below Program Files and would otherwise pass as removable.
ProfileContext sample_context() {
    ProfileContext ctx;
    ctx.program_files = {"C:\\Program Files", "C:\\Program Files (x86)"};
    ctx.program_data = "C:\\ProgramData";
    ctx.public_desktop = "C:\\Users\\Public\\Desktop";
    ctx.windows_dir = "C:\\Windows";
    ctx.profiles = {{"Ana", "C:\\Users\\Ana", ana_sid}};
    ctx.common_program_files = {"C:\\Program Files\\Common Files", "C:\\Program Files (x86)\\Common Files"};
    return ctx;
}

TEST(RemovablePath, OnlyBelowTheKnownFolders) {
    const ProfileContext ctx = sample_context();
    struct Case {
        const char* path;
        bool removable;
    };
    const Case cases[] = {
        {"C:\\Program Files", false},
        {"C:\\Users", false},
        {"C:\\Users\\Ana", false},
        {"C:\\Users\\Ana\\AppData\\Roaming", false},
        {"C:\\Users\\Ana\\AppData", false},  // an ancestor of roots
        {"c:\\users\\ana\\appdata\\roaming", false},
        {"C:\\Users\\Ana\\Documents", false},  // the user's own folders are never leftovers
        {"C:\\Users\\Ana\\downloads", false},
        {"C:\\Users\\Public\\Music", false},
        {"C:\\Users\\Ana\\Documents\\Foo", true},  // below a profile, not a root: the removal's root test refuses it
        {"C:\\Users\\Ana\\AppData\\Roaming\\Foo", true},
        {"C:\\Foo", false},
        {"C:\\Foo\\Bar", true},
        {"C:\\Program Files\\..\\Foo\\Bar", false},
        {"C:\\Program Files\\.\\Foo", false},
        {"Program Files\\Foo", false},
        {"C:\\Windows\\Foo", false},
        {"c:\\WINDOWS\\Foo", false},
        {"C:/Program Files/Foo", true},
        {"C:\\ProgramData\\Microsoft\\Windows", false},  // ancestor of the common Start Menu
        // Other spellings of protected folders are the same folders.
        {"\\\\?\\C:\\Users", false},
        {"\\\\?\\C:\\Windows", false},
        {"\\\\?\\C:\\Program Files", false},
        {"\\\\?\\C:\\Users\\Ana\\AppData", false},
        {"C:\\Users\\\\ana", false},
        {"C:\\Users\\ana\\\\Documents", false},
        {"C:\\\\Users\\\\Ana\\", false},
        {"c:/users/ana/..", false},
        {"C:\\USERS\\ANA\\DESKTOP", false},
        {"C:\\Program Files \\Foo", true},  // a name below a root, as C:\\Program Files\\Foo
        {"C:\\Program Files\\Common Files", false},
        {"\\\\?\\C:\\Windows\\Foo", false},
        {"\\\\?\\C:\\Program Files\\Foo", true},
        {"\\\\server\\share\\Foo\\Bar", false},  // nothing of the installation
    };
    for (const Case& c : cases) EXPECT_EQ(is_removable_path(c.path, ctx), c.removable) << c.path;
}

TEST(OtherAppContains, InstallLocationsInsideTheFolder) {
    InstalledApp other;
    other.id = "1";
    other.install_location = "C:\\Program Files\\Suite\\Tool\\";
    InstalledApp blank;
    blank.id = "2";
    // Only separators and no folder name: although the location is set, it must match none of the
    // folders below.
    blank.install_location = "\\\\";
    const std::vector<InstalledApp> others{other, blank};
    struct Case {
        const char* folder;
        bool contains;
    };
    // True when the other application's folder is the given one or lies below it, compared by
    // whole components, so suit does not contain suite\tool. For tool\bin the answer is false,
    // because the other application's folder is above it, not inside.
    const Case cases[] = {
        {"c:\\program files\\suite", true},
        {"c:\\program files\\suite\\tool", true},
        {"c:\\program files\\suit", false},
        {"c:\\program files\\suite\\tool\\bin", false},
        {"\\\\?\\C:\\Program Files\\\\Suite", true},
    };
    for (const Case& c : cases) {
        auto folder = platform::CanonicalPath::parse(c.folder);
        ASSERT_TRUE(folder) << c.folder;
        EXPECT_EQ(other_app_contains(others, *folder), c.contains) << c.folder;
    }
}

TEST(AppFolder, OnlyInsideTheApplicationsOwnRoots) {
    ProfileContext ctx = sample_context();
    ctx.profiles.push_back({"Luis", "C:\\Users\\Luis", luis_sid});
    InstalledApp machine;
    InstalledApp ana;
    ana.sid = ana_sid;
    struct Case {
        const char* folder;
        bool machine, ana;
    };
    // A machine application may use the AppData folders of Ana and Luis alike, Ana's application
    // only her own. The test is stricter than is_removable_path: C:\Games\Tool is two levels deep
    // but below no root, so it is refused here.
    const Case cases[] = {
        {"C:\\Program Files\\Zenit\\Painter", true, false},  // a user's hive never owns a program folder
        {"C:\\Program Files (x86)\\Other Vendor Tool", true, false},
        {"C:\\ProgramData\\Tool", true, false},
        {"C:\\Users\\ana\\AppData\\Local\\Programs\\Tool", true, true},
        {"C:\\Users\\Luis\\AppData\\Local\\Tool", true, false},
        {"\\\\?\\C:\\Users\\Ana\\AppData\\Roaming\\Tool", true, true},
        // The user's own files, shared folders, and places outside every root.
        {"C:\\Users\\ana\\Documents\\Taxes 2024", false, false},
        {"C:\\Users\\ana\\Desktop\\Work Files", false, false},
        {"C:\\Users\\Public\\Desktop\\Work Files", false, false},
        {"C:\\Users\\Ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Tool", false, false},
        {"C:\\Users\\Public\\Shared Stuff", false, false},
        {"C:\\Program Files\\Common Files", false, false},
        {"C:\\Users\\Luis", false, false},
        {"C:\\Users\\Luis\\Documents\\X", false, false},
        {"C:\\Program Files", false, false},
        {"C:\\Users\\Ana\\AppData\\Roaming", false, false},
        {"D:\\Games\\Tool", false, false},
        {"C:\\Games\\Tool", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(may_be_app_folder(machine, c.folder, ctx), c.machine) << c.folder;
        EXPECT_EQ(may_be_app_folder(ana, c.folder, ctx), c.ana) << c.folder;
    }
    // Ana's roots: her own seven.
    EXPECT_EQ(allowed_roots_for(ana, ctx).size(), 7u);
}

TEST(ShortcutRoot, DesktopsAndStartMenus) {
    // Only the path text decides, with no context passed in. A folder named Programs counts below
    // Start Menu but not directly below ProgramData.
    EXPECT_TRUE(is_shortcut_root("C:\\Users\\Ana\\Desktop"));
    EXPECT_TRUE(is_shortcut_root("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"));
    EXPECT_FALSE(is_shortcut_root("C:\\ProgramData\\Programs"));
    EXPECT_FALSE(is_shortcut_root("C:\\Users\\Ana\\AppData\\Roaming"));
}

TEST(SameComponents, AsciiCaseOnly) {
    static constexpr std::string_view run[4] = {"Microsoft", "Windows", "CurrentVersion", "Run"};
    EXPECT_TRUE(same_components({"microsoft", "WINDOWS", "currentversion", "run"}, run));
    // The lists must have the same length and equal parts: Runs is not Run, and three components
    // do not match as a prefix of four.
    EXPECT_FALSE(same_components({"Microsoft", "Windows", "CurrentVersion", "Runs"}, run));
    EXPECT_FALSE(same_components({"Microsoft", "Windows", "CurrentVersion"}, run));
}

class ProfileTest : public UninstallFixture {};

TEST_F(ProfileTest, ContextFromTheEnvironmentAndTheProfileList) {
    add_user(ana_sid, "Ana");
    // The profile list spells the folder in other letter case: the SID still applies.
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + std::string(ana_sid)),
                RegValue::expand_sz("ProfileImagePath", "C:\\users\\ana"));
    // Written with a variable, as some installations do: no SID.
    fixture.add_user(luis_sid, "luis");
    // No folder below Users is made for this entry, and it gives no profile: profiles come from
    // the folders, and the list only adds SIDs.
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-18"),
                RegValue::expand_sz("ProfileImagePath", "C:\\Users\\sys"));
    // Skipped by name without regard to case, whereas notes.txt and the link below fall out
    // because they are not real folders.
    for (const char* skipped : {"Public", "DEFAULT", "All Users", "Default User", "defaultuser0", "WDAGUtilityAccount"})
        fixture.dir(std::string("Users/") + skipped);
    fixture.file("Users/notes.txt");
    fixture.dir("Elsewhere/eva");
    fixture.link(fixture.root() / "Elsewhere/eva", "Users/eva");  // a junction named like a user

    const ProfileContext ctx = profile_context(fixture.installation());
    EXPECT_EQ(ctx.program_files, (std::vector<std::string>{"C:\\Program Files", "C:\\Program Files (x86)"}));
    EXPECT_EQ(ctx.program_data, "C:\\ProgramData");
    EXPECT_EQ(ctx.public_desktop, "C:\\Users\\Public\\Desktop");
    EXPECT_EQ(ctx.windows_dir, "C:\\Windows");
    std::vector<UserProfile> profiles = ctx.profiles;
    // Sorted first, so the check does not depend on the order in which the folders were read.
    std::sort(profiles.begin(), profiles.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_THAT(profiles, ElementsAre(UserProfile{"Ana", "C:\\Users\\Ana", ana_sid},
                                      UserProfile{"luis", "C:\\Users\\luis", std::nullopt}));

    // Roots: program data, program files, the common shortcut folders, then each profile's seven.
    const auto roots = allowed_leftover_roots(ctx);
    // With two profiles this is 1 + 2 + 2 + 14 = 19. Program data and the two program folders take
    // indices 0 to 2, so the common shortcut folders sit at 3 and 4.
    ASSERT_EQ(roots.size(), 1u + 2u + 2u + 7u * ctx.profiles.size());
    EXPECT_EQ(roots[3], "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
    EXPECT_EQ(roots[4], "C:\\Users\\Public\\Desktop");
}

TEST_F(ProfileTest, UnsetVariablesLeaveTheirFoldersOut) {
    platform::WindowsEnv env;
    env.set("ProgramFiles", "relative\\path");
    env.set("windir", "C:\\WinDir");
    // Replaces the whole environment, so only the two variables set above exist. The relative
    // ProgramFiles value is dropped like a missing one, whereas windir is taken as given.
    fixture.installation().env() = env;
    const ProfileContext ctx = profile_context(fixture.installation());
    EXPECT_TRUE(ctx.program_files.empty());
    EXPECT_EQ(ctx.program_data, std::nullopt);
    EXPECT_EQ(ctx.windows_dir, "C:\\WinDir");
    EXPECT_EQ(ctx.public_desktop, "C:\\Users\\Public\\Desktop");  // SystemDrive unset: C:
}

TEST_F(ProfileTest, SizesNeverFollowLinks) {
    fixture.file("ProgramData/App/a.bin", 1000);
    fixture.file("ProgramData/App/sub/b.bin", 234);
    fixture.file("Big/huge.bin", 1 << 20);
    fixture.link(fixture.root() / "Big", "ProgramData/App/link");
    const auto& drives = fixture.drives();
    // 1000 + 234 = 1234; the 1048576 bytes behind the link are not added.
    EXPECT_EQ(folder_size(drives, "C:\\ProgramData\\App"), 1234u);
    EXPECT_EQ(path_size(drives, "c:\\programdata\\app\\A.BIN"), 1000u);
    EXPECT_EQ(path_size(drives, "C:\\ProgramData\\App\\link"), 0u);
    EXPECT_EQ(path_size(drives, "C:\\ProgramData\\Nope"), 0u);
    // Gives the spelling stored on disk, here App and sub, and nothing at all once a link is on
    // the way.
    EXPECT_EQ(canonical_win_path(drives, "c:\\programdata\\APP\\Sub"), "C:\\ProgramData\\App\\sub");
    EXPECT_EQ(canonical_win_path(drives, "C:\\ProgramData\\App\\link\\huge.bin"), std::nullopt);
    // One match in the list is enough: C:\Nope does not exist, and the second path differs from
    // the last argument only in case.
    EXPECT_TRUE(matches_any_canonical(drives, {"C:\\Nope", "C:\\PROGRAMDATA\\app"}, "c:\\ProgramData\\App"));

    const auto entries = list_folder_entries(drives, "C:\\ProgramData\\App");
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
    std::sort(names.begin(), names.end());
    // The link is not listed at all, so code that walks the entries cannot step through it.
    EXPECT_THAT(names, ElementsAre("a.bin", "sub/"));
}

}  // namespace
}  // namespace vd::uninstall
