/*
 * Checks how uninstall command lines are split, and then the tasks that list applications, give
 * their commands and search for their leftovers. The splitting test needs no fixture, as a lambda
 * plays the disk. The others put entries into the fixture's registry and folders and call the
 * tasks on one shared state. Ids come from a listing, and some tests then delete the registry
 * entry to see what a task makes of an id whose application has gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "uninstall_fixture.hpp"
#include "vd/test/error_matchers.hpp"
#include "vd/uninstall/state.hpp"

namespace vd::uninstall {
namespace {

using namespace vd::uninstall::testing;
using ::testing::ElementsAre;

TEST(SplitCommand, QuotedAndUnquotedPrograms) {
    // Stands in for the disk. Both "C:\Both.exe" and "C:\Both.exe x.exe" exist, so that the row
    // using them can show which one is chosen.
    const auto exists = [](std::string_view p) {
        return p == "C:\\Program Files\\My.exe Tools\\u.exe" || p == "C:\\Both.exe" || p == "C:\\Both.exe x.exe";
    };
    struct Case {
        const char* text;
        std::optional<SplitCommand> want;  // none: bad_command
    };
    // Without quotes, an ".exe" in any case, followed by a space or the end, may end the program.
    // The first candidate that exists wins, so the "Program Files\My.exe Tools" row runs on to
    // u.exe. If none exists the first candidate is taken, as in the "Nowhere" row. Blanks around
    // the text are dropped, Unicode ones included.
    const Case cases[] = {
        {"\"C:\\Program Files\\App\\unins000.exe\"   /SILENT  ", SplitCommand{"C:\\Program Files\\App\\unins000.exe", "/SILENT"}},
        {"MsiExec.exe /X{1234-ABCD}", SplitCommand{"MsiExec.exe", "/X{1234-ABCD}"}},
        {"C:\\Apps\\unins000.exe", SplitCommand{"C:\\Apps\\unins000.exe", ""}},
        {"C:\\Apps\\Tool.EXE /S", SplitCommand{"C:\\Apps\\Tool.EXE", "/S"}},
        {"C:\\Program Files\\My.exe Tools\\u.exe /S", SplitCommand{"C:\\Program Files\\My.exe Tools\\u.exe", "/S"}},
        {"C:\\Nowhere\\My.exe Tools\\u.exe /S", SplitCommand{"C:\\Nowhere\\My.exe", "Tools\\u.exe /S"}},
        {"C:\\Both.exe x.exe", SplitCommand{"C:\\Both.exe", "x.exe"}},  // the first existing candidate wins
        {"C:\\a.exe\t/S", std::nullopt},  // a tab ends no candidate
        {"\"\" /S", std::nullopt},
        {"\"C:\\no end", std::nullopt},
        {"rundll32 shell32.dll,Uninstall", std::nullopt},
        {"  \u00a0 ", std::nullopt},
        {"\u2003C:\\x.exe /q\u2003", SplitCommand{"C:\\x.exe", "/q"}},
    };
    for (const Case& c : cases) {
        auto got = split_uninstall_command(c.text, exists);
        if (!c.want) {
            EXPECT_THAT(got, vd::test::IsErrorWith(ErrorCode::bad_command,
                                                   "no se pudo interpretar la orden de desinstalación"))
                << c.text;
        } else {
            // Must be an ASSERT, because the next line dereferences the result.
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.want) << c.text;
        }
    }
}

class CallsTest : public UninstallFixture {
protected:
    // Declared before the state, which is built from its path; members are created in this order
    // and destroyed in reverse, so the folder outlives the fixture's hold on the state.
    vd::test::TempDir data;
    std::shared_ptr<UninstallState> s = state(data / "uninstall");

    // Lists the applications on every call, which also makes them known to the state; the
    // leftovers tests depend on that.
    std::string id_of(std::string_view name) {
        auto apps = uninstall_list_task(*s);
        for (const auto& a : apps->items)
            if (a.name == name) return a.id;
        // ASSERT and FAIL can't be used in a function that returns a value, so the failure is
        // recorded and an empty id returned.
        ADD_FAILURE() << "no app " << name;
        return {};
    }
};

TEST_F(CallsTest, ListGivesDtosWithScopes) {
    add_user(ana_sid, "ana");
    machine_app("Foo", "Foo", {RegValue::sz("UninstallString", "C:\\Foo\\u.exe")});
    // Has only a quiet command, so the two flags must differ: has_quiet is true and
    // has_uninstaller false.
    user_app(ana_sid, "Bar", "Bar", {RegValue::sz("QuietUninstallString", "q.exe /S"), RegValue::dword("EstimatedSize", 7)});
    auto apps = uninstall_list_task(*s);
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->items.size(), 2u);
    // Bar comes first although Foo was registered before it.
    const ipc::AppDto& bar = apps->items[0];
    EXPECT_EQ(bar.name, "Bar");
    EXPECT_EQ(bar.scope, "user");
    EXPECT_FALSE(bar.has_uninstaller);
    EXPECT_TRUE(bar.has_quiet);
    EXPECT_EQ(bar.size_kb, 7u);
    EXPECT_EQ(apps->items[1].scope, "machine");
    EXPECT_TRUE(apps->items[1].has_uninstaller);
    EXPECT_EQ(apps->items[1].install_location, std::nullopt);
}

TEST_F(CallsTest, CommandOfAnInstalledApplication) {
    // With this file on disk, the unquoted command of "Split on disk" must be cut after u.exe and
    // not after "My.exe".
    fixture.file("Program Files/My.exe Tools/u.exe");
    machine_app("A", "Normal only", {RegValue::sz("UninstallString", "\"C:\\Program Files\\A\\u.exe\" /x")});
    machine_app("B", "With quiet", {RegValue::sz("UninstallString", "C:\\B\\u.exe"),
                                    RegValue::sz("QuietUninstallString", "C:\\B\\u.exe /S")});
    machine_app("C", "No command");
    machine_app("D", "Split on disk", {RegValue::sz("UninstallString", "C:\\Program Files\\My.exe Tools\\u.exe /S")});
    machine_app("E", "Bad", {RegValue::sz("UninstallString", "rundll32 x.dll")});

    // A quiet command is asked for but none is registered, so the normal one is given.
    EXPECT_THAT(uninstall_command_task(*s, id_of("Normal only"), true),
                vd::test::IsOkAndHolds(ipc::CommandDto{"Normal only", "C:\\Program Files\\A\\u.exe", "/x"}));
    EXPECT_THAT(uninstall_command_task(*s, id_of("With quiet"), true),
                vd::test::IsOkAndHolds(ipc::CommandDto{"With quiet", "C:\\B\\u.exe", "/S"}));
    EXPECT_THAT(uninstall_command_task(*s, id_of("With quiet"), false),
                vd::test::IsOkAndHolds(ipc::CommandDto{"With quiet", "C:\\B\\u.exe", ""}));
    EXPECT_THAT(uninstall_command_task(*s, id_of("Split on disk"), false),
                vd::test::IsOkAndHolds(ipc::CommandDto{"Split on disk", "C:\\Program Files\\My.exe Tools\\u.exe", "/S"}));
    EXPECT_THAT(uninstall_command_task(*s, id_of("No command"), false),
                vd::test::IsErrorWith(ErrorCode::no_uninstaller,
                                      "esta aplicación no tiene desinstalador registrado; puedes limpiar sus restos "
                                      "directamente"));
    EXPECT_THAT(uninstall_command_task(*s, id_of("Bad"), false),
                vd::test::IsErrorWith(ErrorCode::bad_command, "no se pudo interpretar la orden de desinstalación"));

    // The entry goes after it was listed.
    const std::string gone = id_of("Normal only");
    // The id stays the same but its entry is gone, so the task has to look at the registry again
    // and not rely on the listing.
    ASSERT_TRUE(fixture.registry().delete_tree(Builder::hklm(uninstall64 + "\\A")));
    EXPECT_THAT(uninstall_command_task(*s, gone, false),
                vd::test::IsErrorWith(ErrorCode::not_found, "esa aplicación ya no está instalada"));
}

// An id from a listing must still work for a leftovers search after the application is
// uninstalled, since that is when leftovers matter.
TEST_F(CallsTest, LeftoversOfAnApplicationThatWentAway) {
    fixture.dir("ProgramData/Zenit Painter");
    machine_app("ZP", "Zenit Painter");
    const std::string id = id_of("Zenit Painter");
    auto before = leftovers_task(*s, id);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->still_installed);
    EXPECT_EQ(before->app_name, "Zenit Painter");
    ASSERT_EQ(before->items.size(), 2u);  // the folder and the Uninstall entry
    EXPECT_EQ(before->items[1].kind, "reg_key");
    EXPECT_EQ(before->items[1].value_name, std::nullopt);
    EXPECT_EQ(before->items[0].confidence, "safe");

    // Without its Uninstall entry the application counts as gone, and the two items found before
    // shrink to the folder alone.
    ASSERT_TRUE(fixture.registry().delete_tree(Builder::hklm(uninstall64 + "\\ZP")));
    auto after = leftovers_task(*s, id);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->still_installed);
    ASSERT_EQ(after->items.size(), 1u);
    EXPECT_EQ(after->items[0].kind, "folder");

    // A service that started afresh never listed it.
    vd::test::TempDir other;
    // This state has its own empty folder, so it doesn't know the id that the first one listed.
    // The failed call must also leave no last search, or a removal could start from it.
    auto fresh = state(other / "uninstall");
    EXPECT_THAT(leftovers_task(*fresh, id),
                vd::test::IsErrorWith(ErrorCode::not_found, "no conozco esa aplicación; búscala por su nombre"));
    EXPECT_FALSE(fresh->last_search.has_value());
}

TEST_F(CallsTest, LeftoversByName) {
    machine_app("ZP", "Zenit Painter");
    const std::string too_generic =
        "escribe el nombre completo de la aplicación (un nombre tan corto o genérico podría coincidir con carpetas "
        "del sistema)";
    // Too short, generic, generic once the blanks are trimmed, and one character too long: 81 is
    // refused, while 80 passes below.
    for (std::string name : {std::string("hp"), std::string("app"), std::string(" Microsoft "), std::string(81, 'z')})
        EXPECT_THAT(leftovers_by_name_task(*s, name), vd::test::IsErrorWith(ErrorCode::bad_request, too_generic)) << name;
    EXPECT_TRUE(leftovers_by_name_task(*s, std::string(80, 'z')));

    // Outer blanks, case and the hyphen don't matter, so this finds the installed application and
    // takes over its registered name and id.
    auto same = leftovers_by_name_task(*s, "  zenit-PAINTER ");
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->still_installed);
    EXPECT_EQ(same->app_name, "Zenit Painter");
    EXPECT_EQ(s->last_search->app.id, id_of("Zenit Painter"));

    // Part of an installed name is no match. The search runs on the typed name, and its id is a
    // hash of "nombre:" and the name reduced to "zenitpaint".
    auto typed = leftovers_by_name_task(*s, "Zenit Paint");
    ASSERT_TRUE(typed);
    EXPECT_FALSE(typed->still_installed);
    EXPECT_EQ(typed->app_name, "Zenit Paint");
    EXPECT_EQ(s->last_search->app.id, fnv1a_hex("nombre:zenitpaint"));
}

}  // namespace
}  // namespace vd::uninstall
