/*
 * Exercises Windows path handling from plain text up to real folders. The first tests work on
 * strings alone: joining, canonical forms, containment and parsing. The later ones build drive
 * maps, translate paths in both directions and open folders, using temporary directories as drive
 * roots. Most of them run a table of cases, with the input streamed into the failure message.
 */
#include "vd/platform/paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vd/test/temp_dir.hpp"
#include "vd/test/error_matchers.hpp"

namespace fs = std::filesystem;
using namespace vd::platform;
using vd::test::TempDir;

namespace {

TEST(WinPathText, JoinParentFileName) {
    // Exactly one backslash joins the parts, whether neither side or both sides bring one.
    EXPECT_EQ(win_join("C:\\Users", "ana"), "C:\\Users\\ana");
    EXPECT_EQ(win_join("C:\\", "Users"), "C:\\Users");
    EXPECT_EQ(win_join("C:\\Users\\", "\\ana"), "C:\\Users\\ana");

    struct Case { std::string_view path, parent, name; };
    // A drive root has neither parent nor name, so a walk up through win_parent ends with an empty
    // text. Separators are kept as written: the parent of C:/Windows/Temp still has its forward
    // slash.
    const std::vector<Case> cases = {
        {"C:\\Users\\ana", "C:\\Users", "ana"},
        {"C:\\Users", "C:\\", "Users"},
        {"C:\\Users\\ana\\", "C:\\Users", "ana"},
        {"C:\\", "", ""},
        {"C:/Windows/Temp", "C:/Windows", "Temp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win_parent(c.path), c.parent) << c.path;
        EXPECT_EQ(win_file_name(c.path), c.name) << c.path;
    }
}

TEST(WinPathText, WithinComparesWholeComponents) {
    struct Case { std::string_view path, folder; bool within; };
    // A folder is within itself, and a shared beginning is not enough: Anabel is not within Ana.
    // ".." is resolved before comparing, so Ana\..\Luis lies outside Ana.
    const std::vector<Case> cases = {
        {"C:\\Users\\Ana\\x", "c:\\users\\ana", true},
        {"C:\\Users\\Ana", "C:\\Users\\Ana\\", true},
        {"C:\\Users\\Anabel", "C:\\Users\\Ana", false},
        {"C:\\Users", "C:\\Users\\Ana", false},
        {"D:\\Users\\Ana", "C:\\Users\\Ana", false},
        // Every spelling Windows reads as the same folder is the same folder.
        {"\\\\?\\C:\\Users\\Ana\\x", "C:\\Users\\Ana", true},
        {"C:\\Users\\\\Ana\\x", "C:\\Users\\Ana", true},
        {"C:/Users/Ana/x", "\\\\?\\c:\\users\\ana\\", true},
        {"C:\\Users\\Ana.\\x", "C:\\Users\\Ana", false},  // another host folder
        {"C:\\Users\\Ana \\x", "C:\\Users\\Ana", false},
        {"C:\\Users\\Ana\\..\\Luis", "C:\\Users\\Ana", false},
        {"C:\\Users\\Ana\\..", "C:\\Users\\Ana", false},
        {"C:\\Users\\ÉLIA\\x", "C:\\Users\\élia", true},
        {"Users\\Ana", "Users", false},  // no canonical form, never within
        {"\\\\server\\share\\x", "\\\\server\\share", false},
    };
    for (const auto& c : cases) EXPECT_EQ(win_is_within(c.path, c.folder), c.within) << c.path;
}

TEST(CanonicalPath, OneFormForEverySpelling) {
    struct Case { std::string_view text; std::string_view canonical; };
    const std::vector<Case> cases = {
        {"\\\\?\\C:\\Users", "C:\\Users"},
        {"\\\\?\\C:\\Program Files\\", "C:\\Program Files"},
        {"C:\\Users\\\\ana", "C:\\Users\\ana"},
        {"C:\\Users\\ana\\\\Documents", "C:\\Users\\ana\\Documents"},
        {"c:/users/ana/..", "C:\\users"},
        {"C:\\Users\\.\\ana", "C:\\Users\\ana"},
        {"c:\\", "C:\\"},
    };
    for (const auto& c : cases) {
        auto p = CanonicalPath::parse(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->text(), c.canonical) << c.text;
        // Parsing a canonical text again must lead to the same path, or stored paths would drift
        // with each round.
        auto again = CanonicalPath::parse(p->text());
        ASSERT_TRUE(again);
        EXPECT_TRUE(same_path(*p, *again)) << c.text;
    }
    auto up = CanonicalPath::parse("C:\\a\\..\\b");
    ASSERT_TRUE(up);
    // The path remembers that it contained "..", although the result C:\b no longer shows it. A
    // lone "." is tracked apart from that, and depth counts the names below the root.
    EXPECT_TRUE(up->went_up());
    EXPECT_FALSE(up->had_dot());
    EXPECT_EQ(up->name(), "b");
    EXPECT_EQ(up->depth(), 1u);
    EXPECT_THAT(CanonicalPath::parse("\\\\server\\share"), vd::test::IsError(vd::ErrorCode::invalid_path));
}

TEST(CanonicalPath, SameAndBelowCompareAsWindows) {
    struct Case { std::string_view a, b; bool same, below; };
    // Letters are matched one to one: ı equals I, since that is its upper case, but İ does not
    // equal i, and ß does not expand to SS. A trailing dot or space makes a different name.
    const std::vector<Case> cases = {
        {"C:\\Windows", "c:\\WINDOWS", true, false},
        {"C:\\Users.", "C:\\Users", false, false},  // a name of its own, as to a lookup
        {"C:\\Users  ", "C:\\Users", false, false},
        {"C:\\Program Files\\...", "C:\\Program Files", false, true},  // "..." is a name
        {"C:\\ıx", "C:\\IX", true, false},
        {"C:\\İx", "C:\\ix", false, false},
        {"C:\\Straße", "C:\\STRASSE", false, false},
        {"C:\\Users\\ana", "C:\\Users", false, true},
        {"C:\\Users", "C:\\", false, true},
        {"D:\\Users", "C:\\Users", false, false},
        {"C:\\Users2", "C:\\Users", false, false},
    };
    for (const auto& c : cases) {
        auto a = CanonicalPath::parse(c.a);
        auto b = CanonicalPath::parse(c.b);
        ASSERT_TRUE(a && b) << c.a;
        EXPECT_EQ(same_path(*a, *b), c.same) << c.a << " / " << c.b;
        // Sameness must not depend on which path is asked, so it is checked in both directions.
        EXPECT_EQ(same_path(*b, *a), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(a->is_below(*b), c.below) << c.a << " / " << c.b;
        // is_below is strict and is_within adds equality, so a path equal to the folder is within
        // it but not below it.
        EXPECT_EQ(a->is_within(*b), c.same || c.below) << c.a << " / " << c.b;
    }
}

TEST(WinPathText, ParseNormalisesAndRefuses) {
    struct Case { std::string_view text; std::string formatted; };
    // ".." at the root is dropped, so C:\..\..\etc cannot leave the drive and becomes C:\etc.
    const std::vector<Case> good = {
        {"C:\\Users\\ana", "C:\\Users\\ana"},
        {"c:/Users//ana/", "C:\\Users\\ana"},
        {"\\\\?\\D:\\a\\.\\b\\..\\c", "D:\\a\\c"},
        {"C:\\..\\..\\etc", "C:\\etc"},  // never above the root
        {"C:\\", "C:\\"},
    };
    for (const auto& c : good) {
        auto p = parse_win_path(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(format_win_path(*p), c.formatted) << c.text;
    }
    // The last entry gives its length of 6 because a view built from a plain literal would stop at
    // the embedded NUL and the text would look valid.
    for (std::string_view bad : std::vector<std::string_view>{"", "Users\\ana", "C:", "C:relative", "\\\\server\\share\\x", "\\\\.\\C:\\x",
                                 "1:\\x", std::string_view{"C:\\a\0b", 6}}) {
        auto p = parse_win_path(bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_THAT(p, vd::test::IsError(vd::ErrorCode::invalid_path));
    }
}

TEST(WinPathText, DisplayReplacesBadUtf8) {
    struct Case { std::string in, out; };
    // The encoded surrogate and the overlong form get one replacement per byte, three and two
    // here. The literals are split after \xFF because the hex escape would otherwise take in the
    // following "b".
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"vídeo", "vídeo"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                       // cut short
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_text(c.in), c.out);
}

TEST(DriveMapTest, ParsesEntriesAndTypes) {
    // The entries come in the order E, c and are stored as C, E: letters are folded and sorted,
    // spaces are trimmed, and a trailing slash is dropped from the host root. Without a type the
    // drive is fixed.
    auto map = DriveMap::parse(" E=/media/usb:removable , c=/mnt/windows/ ");
    ASSERT_TRUE(map) << map.error().message;
    ASSERT_EQ(map->drives().size(), 2u);
    EXPECT_EQ(map->drives()[0], (Drive{'C', "/mnt/windows", DriveType::fixed}));
    EXPECT_EQ(map->drives()[1], (Drive{'E', "/media/usb", DriveType::removable}));
    EXPECT_EQ(map->fixed_roots(), std::vector<std::string>{"C:\\"});
    EXPECT_EQ(map->drive('e')->host_root, "/media/usb");
    EXPECT_EQ(map->drive('F'), nullptr);

    // A duplicate letter, an unknown type and a text without a single entry are errors too, so a
    // mistyped setting does not quietly lose a drive.
    for (std::string_view bad : std::vector<std::string_view>{"C", "C=relative", "C=/a,C=/b", "1=/x", "C=/x:floppy", ",", "C:/x"}) {
        auto m = DriveMap::parse(bad);
        ASSERT_FALSE(m) << bad;
        EXPECT_THAT(m, vd::test::IsError(vd::ErrorCode::invalid_config));
    }
}

TEST(DriveMapTest, EnvironmentOrDefault) {
    ::unsetenv("VELDRIN_DRIVES");
    auto def = DriveMap::from_env();
    ASSERT_TRUE(def);
    ASSERT_EQ(def->drives().size(), 1u);
    EXPECT_EQ(def->drives()[0], (Drive{'C', "/", DriveType::fixed}));

    ::setenv("VELDRIN_DRIVES", "C=/mnt/w,D=/mnt/d:network,F=/mnt/f", 1);
    // The variable is removed right after this call, before the assertions: a failing ASSERT
    // leaves the test at once and would leave the setting behind for later tests.
    auto env = DriveMap::from_env();
    ::unsetenv("VELDRIN_DRIVES");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->fixed_roots(), (std::vector<std::string>{"C:\\", "F:\\"}));
}

TEST(DriveMapTest, TranslatesBothWaysWithCaseInsensitiveLookup) {
    TempDir t;
    t.mkdir("Users/ana/AppData/Local/Temp");
    t.touch("Users/ana/AppData/Local/Temp/Report.TXT");
    // D covers the whole host, so paths below the temporary folder belong to both drives. This is
    // what makes the choice in to_windows testable.
    auto map = DriveMap::from_list({{'C', t.path().string(), DriveType::fixed}, {'D', "/", DriveType::fixed}});
    ASSERT_TRUE(map);
    const std::string r = t.path().string();

    struct Case { std::string_view win; std::string host; };
    // Names found on disk take the disk's spelling, as with report.txt and Report.TXT; from the
    // first missing name on, the given text stands.
    const std::vector<Case> cases = {
        {"C:\\Users\\ana\\AppData\\Local\\Temp", r + "/Users/ana/AppData/Local/Temp"},
        {"c:\\USERS\\Ana\\appdata\\local\\TEMP\\report.txt", r + "/Users/ana/AppData/Local/Temp/Report.TXT"},
        {"C:\\Users\\nadie\\Docs", r + "/Users/nadie/Docs"},  // missing parts kept as written
        {"C:\\..\\..\\Users", r + "/Users"},
        {"C:\\", r},
    };
    for (const auto& c : cases) {
        auto host = map->to_host(c.win);
        ASSERT_TRUE(host) << c.win;
        EXPECT_EQ(*host, c.host) << c.win;
    }
    EXPECT_FALSE(map->to_host("E:\\x"));
    EXPECT_FALSE(map->to_host("relative"));

    // The longest matching host root wins, so this is C and not D.
    EXPECT_EQ(map->to_windows(r + "/Users/ana"), "C:\\Users\\ana");
    EXPECT_EQ(map->to_windows(r), "C:\\");
    EXPECT_EQ(map->to_windows("/etc/hosts"), "D:\\etc\\hosts");
    auto fixed = DriveMap::from_list({{'C', "/mnt/w", DriveType::fixed}, {'D', "/", DriveType::fixed}});
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->to_windows("/mnt/wx/y"), "D:\\mnt\\wx\\y");  // a name that only starts like C's root
    EXPECT_EQ(fixed->to_windows("/mnt/w/./y/"), "C:\\y");
}

TEST(DriveMapTest, OpenDirNeverFollowsLinks) {
    TempDir t;
    TempDir outside;
    t.mkdir("Windows/Temp");
    outside.mkdir("secret");
    // The link's target exists, so opening it can fail only because links are not followed.
    fs::create_directory_symlink(outside.path() / "secret", t.path() / "Windows" / "Link");
    t.touch("Windows/file");
    auto map = DriveMap::from_list({{'C', t.path().string(), DriveType::fixed}});
    ASSERT_TRUE(map);

    // The name lookup ignores case here too: the folder on disk is Windows/Temp.
    EXPECT_TRUE(map->open_dir("C:\\windows\\TEMP"));
    EXPECT_TRUE(map->open_dir("C:\\"));
    auto link = map->open_dir("C:\\Windows\\Link");
    ASSERT_FALSE(link);
    auto file = map->open_dir("C:\\Windows\\file");
    ASSERT_FALSE(file);
    // A plain file is reported just like a missing folder, so callers cannot tell the two apart by
    // the code.
    EXPECT_THAT(file, vd::test::IsError(vd::ErrorCode::not_found));
    auto missing = map->open_dir("C:\\Windows\\Nada");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing, vd::test::IsError(vd::ErrorCode::not_found));
}

}  // namespace
