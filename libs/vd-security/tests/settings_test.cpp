/*
 * Tests the security settings from their JSON text up to the file in the security folder. The
 * first tests use plain functions: rendering, parsing, and matching a path against the excluded
 * roots. The rest work on a real folder from the fixture, where each change reads settings.json,
 * alters the list and writes the whole file again. They pin down what must survive that cycle: the
 * realtime flag, the first spelling of a path, damaged files, and changes made by other threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vd/test/file_size_limit.hpp"
#include "security_fixture.hpp"
#include "vd/security/settings.hpp"

namespace vd::security {
namespace {

using Strings = std::vector<std::string>;

TEST(SettingsText, IsPrettyJsonWithoutFinalLineFeed) {
    EXPECT_EQ(render_security_settings({}), "{\n  \"realtime\": false,\n  \"exclusions\": []\n}");
    // Backslashes and quotes are escaped in the output: the path D:\"x" is written as D:\\\"x\".
    EXPECT_EQ(render_security_settings({true, {"C:\\Juegos", "D:\\\"x\""}}),
              "{\n  \"realtime\": true,\n  \"exclusions\": [\n    \"C:\\\\Juegos\",\n    \"D:\\\\\\\"x\\\"\"\n  ]\n}");
}

// An empty settings value means that the parser must refuse the bytes, which is different from
// accepting them and giving the defaults.
struct ParseCase {
    std::string_view bytes;
    std::optional<Settings> settings;
};

TEST(SettingsText, ReadsObjectsAndListsAndRefusesEverythingElse) {
    // The list form goes by position, the realtime flag first and the exclusions second. Values
    // left off the end take their defaults, so [true] has no exclusions, but a third value is
    // refused. In the object form unknown members are skipped, while a repeated member, a null or
    // a wrong type refuses the whole text. The long run of brackets checks that deep nesting ends
    // in a refusal.
    const ParseCase cases[] = {
        {R"({"realtime":true,"exclusions":["C:\\A"]})", Settings{true, {"C:\\A"}}},
        {" \n{\"exclusions\":[],\"realtime\":true}\r\n\t", Settings{true, {}}},
        {R"({"other":{"x":[1,2]},"realtime":true})", Settings{true, {}}},
        {"{}", Settings{}},
        {R"([true,["C:\\A"]])", Settings{true, {"C:\\A"}}},
        {"[true]", Settings{true, {}}},
        {"[]", Settings{}},
        {R"([true,[],3])", std::nullopt},
        {R"({"realtime":"yes"})", std::nullopt},
        {R"({"realtime":null})", std::nullopt},
        {R"({"exclusions":null})", std::nullopt},
        {R"({"exclusions":["a",1]})", std::nullopt},
        {R"({"realtime":true,"realtime":false})", std::nullopt},
        {R"({"realtime":true},)", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"{\"exclusions\":[\"\xff\"]}", std::nullopt},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
         "[[[[[[[[[[",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_security_settings(c.bytes), c.settings) << c.bytes;
}

struct ExcludedCase {
    std::string_view path;
    bool excluded;
};

TEST(PathIsExcluded, ComparesCanonicalPaths) {
    // The network root, the empty one and the relative one must match nothing, even a path that
    // repeats their text. The other two match whole path components, so C:\Juegos covers
    // C:\Juegos\x.exe but not C:\Juegos2\a.exe.
    const Strings roots = {"C:\\Juegos", "\\\\?\\D:\\Datos", "\\\\srv\\share\\docs", "", "Relativa"};
    const ExcludedCase cases[] = {
        {"c:/juegos/x.exe", true},
        {"C:\\JUEGOS", true},
        {"C:\\Juegos\\", true},
        {"C:\\Juegos2\\a.exe", false},
        {"C:\\", false},
        {"C:\\Otros\\Juegos", false},
        // One folder under every spelling Windows reads as it.
        {"\\\\?\\C:\\Juegos", true},
        {"D:\\Datos\\a", true},
        {"\\\\?\\d:\\DATOS\\a", true},
        {"C:\\\\Juegos\\x.exe", true},
        // A host folder whose name ends in a dot or a space is another folder.
        {"C:\\Juegos.\\x.exe", false},
        {"C:\\Juegos \\x.exe", false},
        {"C:\\ΣΟΦΟΣ\\..\\Juegos\\x", true},
        // A path that only reads as if it were below: it is not.
        {"C:\\Juegos\\..\\Windows\\evil.exe", false},
        {"C:\\Juegos\\..", false},
        // Nothing of the installation is a network or relative path.
        {"\\\\srv\\share\\docs\\a", false},
        {"Relativa\\a", false},
        {"", false},
    };
    // The prepared keys and the direct function must agree on every case, so a change to the
    // matching rules has to reach both.
    const ExclusionKeys keys(roots);
    for (const auto& c : cases) {
        EXPECT_EQ(path_is_excluded(roots, c.path), c.excluded) << c.path;
        EXPECT_EQ(keys.excludes(c.path), c.excluded) << c.path;
    }
    // As plain text, an empty root is a prefix of every path. It must not switch off scanning for
    // the whole machine.
    EXPECT_FALSE(path_is_excluded({""}, "E:\\cualquier\\cosa"));
    EXPECT_FALSE(path_is_excluded({}, "C:\\Juegos"));
}

using Exclusions = test::SecurityFolderTest;

// Reading gives the defaults and must not create the file as a side effect.
TEST_F(Exclusions, NoFileMeansDefaults) {
    EXPECT_EQ(list_exclusions(*folder), Strings{});
    EXPECT_FALSE(read_realtime_flag(*folder));
    EXPECT_FALSE(exists("settings.json"));
}

TEST_F(Exclusions, RefusedFormsGetTheirTexts) {
    constexpr const char* specific = "indica una carpeta o archivo concreto con su ruta completa (no una unidad entera)";
    constexpr const char* drive = "no se puede excluir una unidad entera";
    // The text is trimmed and resolved before it is judged, so C:\Windows\.. counts as the whole
    // drive. A bare C: is not a drive root and gets the other message. The last case passes its
    // length, 6, because a view made from the literal alone would end at the NUL and hold the
    // valid path C:\a.
    const std::pair<std::string_view, const char*> cases[] = {
        {"C:\\", drive},
        {"  C:/  ", drive},
        {"\\\\?\\C:\\", drive},
        {"C:\\Windows\\..", drive},
        {"\\\\server\\share", specific},  // no drive of the installation
        {"\\\\server\\share\\docs", specific},
        {"C:", specific},
        {"\\Juegos", specific},
        {"Juegos", specific},
        {"C:Juegos", specific},
        {"", specific},
        {"   ", specific},
        {"\\\\?\\C:", specific},
        {std::string_view("C:\\a\0b", 6), specific},
    };
    for (const auto& [text, message] : cases) {
        auto st = add_exclusion(*folder, text);
        ASSERT_FALSE(st) << text;
        EXPECT_EQ(st.error().code, vd::ErrorCode::bad_request);
        EXPECT_EQ(st.error().message, message) << text;
    }
    EXPECT_FALSE(exists("settings.json"));
}

TEST_F(Exclusions, AddedInOneSpellingFoundInAnother) {
    ASSERT_TRUE(add_exclusion(*folder, "  D:\\Datos \t"));
    ASSERT_TRUE(add_exclusion(*folder, "C:\\Juegos"));
    ASSERT_TRUE(add_exclusion(*folder, "E:\\no\\existe\\aún"));
    ASSERT_TRUE(add_exclusion(*folder, "\\\\?\\c:\\juegos\\"));
    ASSERT_TRUE(add_exclusion(*folder, "C:\\\\Juegos"));
    // Five adds leave three entries, in the order they were added. The last two name C:\Juegos
    // again and succeed without changing its first spelling. The path on E: is kept although its
    // name says it does not exist.
    EXPECT_EQ(list_exclusions(*folder), (Strings{"D:\\Datos", "C:\\Juegos", "E:\\no\\existe\\aún"}));
    EXPECT_TRUE(path_is_excluded(exclusion_roots(*folder), "c:/JUEGOS/sub/x.exe"));

    // The same path again, in another spelling: the list stays, the file is rewritten.
    write("settings.json", render_security_settings({false, {"c:/juegos"}}) + "   ");
    ASSERT_TRUE(add_exclusion(*folder, "C:\\Juegos\\"));
    // The three spaces put after the JSON still parse, and their absence here is what proves the
    // rewrite.
    EXPECT_EQ(read("settings.json"), render_security_settings({false, {"c:/juegos"}}));

    ASSERT_TRUE(remove_exclusion(*folder, "C:/JUEGOS/"));
    EXPECT_EQ(list_exclusions(*folder), Strings{});
    // Removing a path that is not in the list is a success, not an error.
    ASSERT_TRUE(remove_exclusion(*folder, "C:\\nunca"));
    EXPECT_EQ(read("settings.json"), render_security_settings({}));
}

TEST_F(Exclusions, RealtimeFlagSurvivesExclusionChanges) {
    write("settings.json", R"({"realtime":true,"exclusions":["C:\\A"]})");
    ASSERT_TRUE(add_exclusion(*folder, "C:\\B"));
    EXPECT_TRUE(read_realtime_flag(*folder));
    EXPECT_EQ(list_exclusions(*folder), (Strings{"C:\\A", "C:\\B"}));
}

// The text is valid JSON, but one wrong type makes the parser refuse all of it, so its exclusion
// is not carried over. The next change starts from the defaults, and the old bytes stay readable
// under the .damaged name, then .damaged.1 for the next one.
TEST_F(Exclusions, ADamagedFileIsKeptAsideNotLost) {
    const std::string damaged = R"({"realtime":"sí","exclusions":["C:\\Importante"],"nota":1})";
    write("settings.json", damaged);
    EXPECT_EQ(list_exclusions(*folder), Strings{});
    ASSERT_TRUE(add_exclusion(*folder, "C:\\Nuevo"));
    EXPECT_EQ(read("settings.json"), render_security_settings({false, {"C:\\Nuevo"}}));
    EXPECT_EQ(read("settings.json.damaged"), damaged);

    // A second damaged file never replaces the first one kept.
    write("settings.json", "{");
    ASSERT_TRUE(remove_exclusion(*folder, "C:\\Nuevo"));
    EXPECT_EQ(read("settings.json.damaged"), damaged);
    EXPECT_EQ(read("settings.json.damaged.1"), "{");
}

TEST_F(Exclusions, SaveGoesThroughAFreshTmpFile) {
    // A leftover of an older version's interrupted save, a link where its
    // .tmp file went, never receives the text: saves use no fixed name.
    const auto outside = tmp.path() / "outside";
    std::ofstream(outside) << "fuera";
    // A save that opened this name would follow the link and overwrite the outside file, which the
    // last check would show.
    std::filesystem::create_symlink(outside, file("settings.json.tmp"));
    ASSERT_TRUE(save_security_settings(*folder, {true, {"C:\\X"}}));
    EXPECT_EQ(read("settings.json"), render_security_settings({true, {"C:\\X"}}));
    EXPECT_TRUE(std::filesystem::is_symlink(file("settings.json.tmp")));
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fuera");
}

TEST_F(Exclusions, AFailedSaveKeepsTheFileAndSaysWhy) {
    ASSERT_TRUE(add_exclusion(*folder, "C:\\A"));
    const std::string before = read("settings.json");
    // The new text cannot be written whole: the save fails.
    vd::test::FileSizeLimit limit(8);
    auto st = add_exclusion(*folder, "C:\\B");
    ASSERT_FALSE(st);
    // A write failure is reported with the same code as a refused path; only the message carries
    // the system's reason.
    EXPECT_EQ(st.error().code, vd::ErrorCode::bad_request);
    EXPECT_NE(st.error().message.find("os error"), std::string::npos) << st.error().message;
    EXPECT_EQ(read("settings.json"), before);
}

TEST_F(Exclusions, SimultaneousChangesLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(add_exclusion(*folder, "C:\\t" + std::to_string(t) + "\\" + std::to_string(i)));
        });
    for (auto& th : threads) th.join();
    // 8 threads add 10 different paths each. If two of them read the same old list, the later
    // write would drop the other's path and the count would fall below 80.
    EXPECT_EQ(list_exclusions(*folder).size(), 80u);
}

}  // namespace
}  // namespace vd::security
