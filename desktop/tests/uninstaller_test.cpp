// Splitting a Windows command line and finding the uninstaller's program.
#include "uninstaller.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vd/test/temp_dir.hpp"

namespace vd::desktop {
namespace {

// Backslashes are plain characters unless a quote follows them. Before a quote each pair becomes
// one backslash, and an odd one left over makes the quote literal: a\\"b c" gives a\b c, while
// a\\\"b gives a\"b. Inside quotes a doubled quote stands for one quote, and quotes in mid-word
// join text without splitting it. No shell takes part, so & is an ordinary argument.
TEST(SplitWindowsArgs, RulesOfTheCRuntime) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"/S", {"/S"}},
        {"  /S   /x  ", {"/S", "/x"}},
        {R"("C:\Program Files\a.log" /S)", {R"(C:\Program Files\a.log)", "/S"}},
        {R"(a\b\c)", {R"(a\b\c)"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"(a\"b)", {R"(a"b)"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"("a""b" c)", {R"(a"b)", "c"}},
        {R"("unterminated arg)", {"unterminated arg"}},
        {R"(x"y z"w)", {"xy zw"}},
        {R"("" "")", {"", ""}},
        {"& calc.exe", {"&", "calc.exe"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_windows_args(c.line), c.args) << c.line;
}

// The search keeps a pointer to drives, so drives is declared first and must live as long as it.
// Drive C is mapped to a folder in the temporary one.
struct ResolveTest : ::testing::Test {
    vd::test::TempDir dir{"vd-resolve"};
    platform::DriveMap drives = *platform::DriveMap::from_list({{'C', (dir / "c").string()}});
    ProgramSearch search{&drives, (dir / "own").string(), {(dir / "path").string()}};

    void SetUp() override {
        for (const char* folder : {"c/Windows/System32", "c/Apps", "own", "path"}) dir.mkdir(folder);
        for (const char* file : {"c/Windows/System32/msiexec.exe", "c/Windows/System32/both.exe", "own/both.exe",
                                 "c/Apps/unins000.exe", "c/Apps/plain", "path/tool", "c/Windows/notepad.exe"}) {
            dir.touch(file);
        }
    }
    std::string host(const char* rel) { return (dir / rel).string(); }
};

TEST_F(ResolveTest, WhereTheProgramIsFound) {
    struct Case {
        const char* program;
        std::string expected;  // empty: not found
    };
    // The cases fix the order: "both" lies in the own folder and in System32, and the own folder
    // wins. A missing .exe is added, yet a file without an extension is still found by its exact
    // name. Letter case in Windows paths is ignored.
    const Case cases[] = {
        {"msiexec", host("c/Windows/System32/msiexec.exe")},
        {"MsiExec.exe", host("c/Windows/System32/msiexec.exe")},
        {"both", host("own/both.exe")},
        {"notepad", host("c/Windows/notepad.exe")},
        {"tool", host("path/tool")},
        {R"(C:\Apps\unins000)", host("c/Apps/unins000.exe")},
        {R"(C:\apps\UNINS000.EXE)", host("c/Apps/unins000.exe")},
        {R"(C:\Apps\plain)", host("c/Apps/plain")},
        {"missing", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto found = resolve_program(c.program, search);
        if (c.expected.empty()) {
            EXPECT_FALSE(found) << c.program;
        } else {
            ASSERT_TRUE(found) << c.program << ": " << found.error();
            EXPECT_EQ(*found, c.expected) << c.program;
        }
    }
}

TEST_F(ResolveTest, BatchFilesAreRefused) {
    dir.touch("c/Apps/remove.bat");
    dir.touch("c/Apps/remove.CMD");
    // The bare remove.bat lies in none of the searched folders, yet the error is the batch one and
    // not "not found": the extension alone decides, in either letter case.
    for (const char* program : {R"(C:\Apps\remove.bat)", R"(C:\Apps\remove.CMD)", "remove.bat"}) {
        auto found = resolve_program(program, search);
        ASSERT_FALSE(found) << program;
        EXPECT_EQ(found.error(), "los archivos por lotes (.bat, .cmd) no se ejecutan");
    }
}

TEST_F(ResolveTest, ArgvIsTheProgramThenTheSplitArguments) {
    auto argv = uninstaller_argv(R"(C:\Apps\unins000.exe)", R"(/VERYSILENT "/LOG=C:\a b.txt")", search);
    ASSERT_TRUE(argv);
    // Only the program becomes a host path; the Windows path inside the /LOG argument is passed on
    // unchanged.
    EXPECT_EQ(*argv, (std::vector<std::string>{host("c/Apps/unins000.exe"), "/VERYSILENT", R"(/LOG=C:\a b.txt)"}));
}

}  // namespace
}  // namespace vd::desktop
