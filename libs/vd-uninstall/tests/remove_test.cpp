/*
 * Exercises the removal of leftovers against a made-up Windows disk and registry built by the
 * fixture. A test either runs a real search or plants a hand-made result, then passes item ids to
 * the removal task and compares the returned summary with what is left on disk and in the hives.
 * The link between the two steps is the last search kept in the shared state: removal accepts ids
 * found there and judges each item again at that moment. Refused items come back as failures with
 * a reason, while a bad request fails the task as a whole. Registry items also leave backup files,
 * which the later tests read back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "uninstall_fixture.hpp"
#include "vd/platform/reg_export.hpp"
#include "vd/platform/runner.hpp"
#include "vd/test/error_matchers.hpp"
#include "vd/uninstall/state.hpp"

namespace vd::uninstall {
namespace {

using namespace vd::uninstall::testing;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The helpers fill the last search in two ways: search() and search_registered() run the real
// tasks, while plant_search() writes the result directly. The second way lets a test hand the
// removal rules any target, whether or not a search would offer it.
class RemoveTest : public UninstallFixture {
protected:
    vd::test::TempDir data;
    // Must stay below data: members are initialised in order of declaration, and this initialiser
    // already uses the temporary folder.
    std::shared_ptr<UninstallState> s = state(data / "uninstall");

    // A fixed clock makes backup file names predictable. They begin with this number, so the item
    // with id "a" is backed up to 1700000000-a.reg.
    RemoveTest() { s->clock = [] { return std::uint64_t{1700000000}; }; }

    // Searches by free name, with no need for a registered application. If the task fails, the
    // test is marked failed and goes on with an empty result instead of reading a missing value.
    ipc::LeftoversDto search(std::string_view name) {
        auto found = leftovers_by_name_task(*s, name);
        EXPECT_TRUE(found);
        return found ? *found : ipc::LeftoversDto{};
    }
    // The search for the one application the hives list, as the desktop asks it.
    ipc::LeftoversDto search_registered() {
        // The list comes first because the search by application needs the id that the list gives
        // out. Exactly one entry is required, so a test using this helper must register one
        // application and no more.
        auto apps = uninstall_list_task(*s);
        EXPECT_TRUE(apps && apps->items.size() == 1u);
        if (!apps || apps->items.size() != 1u) return {};
        auto found = leftovers_task(*s, apps->items[0].id);
        EXPECT_TRUE(found);
        return found ? *found : ipc::LeftoversDto{};
    }
    // Ids are looked up by exact target text, so the caller must spell the path just as the search
    // reports it. The first match wins, which matters if two values of one registry key are both
    // listed.
    static std::string id_of(const ipc::LeftoversDto& found, std::string_view target) {
        for (const auto& i : found.items)
            if (i.target == target) return i.id;
        ADD_FAILURE() << "not found: " << target;
        return {};
    }
    // Expects the task itself to succeed. Items that could not be removed do not make it fail;
    // they are in the summary's failed list. Tests that expect the whole request to be refused
    // call uninstall_remove_task directly.
    ipc::RemoveSummary remove(std::vector<std::string> ids) {
        auto out = uninstall_remove_task(*s, ids);
        EXPECT_TRUE(out) << (out ? "" : out.error().message);
        return out ? *out : ipc::RemoveSummary{};
    }
    // A search whose last result holds exactly these items.
    void plant_search(std::vector<LeftoverItem> items, std::optional<std::string> install = {}) {
        // The application counts too, not just its items: its install location and, where a test
        // sets one, its user are there for the removal rules to see. This helper leaves the user
        // unset.
        InstalledApp app;
        app.id = "planted";
        app.name = "Planted";
        app.install_location = std::move(install);
        // The last search is shared state, so it is replaced under its mutex. The lock ends with
        // the helper, before a test calls the removal task.
        std::lock_guard lock(s->search_mutex);
        s->last_search = LastSearch{app, std::move(items)};
    }
    static LeftoverItem folder(std::string target, std::string id = "f1") {
        LeftoverItem i;
        i.id = std::move(id);
        i.kind = LeftoverKind::folder;
        i.target = std::move(target);
        return i;
    }
    // Serves whole keys and single values alike. For a value, the target is the key that holds it
    // and the value's name travels separately. The vendor stays unset, and tests that need one add
    // it afterwards.
    static LeftoverItem key(std::string target, std::string id = "k1", LeftoverKind kind = LeftoverKind::reg_key,
                            std::optional<std::string> value = {}) {
        LeftoverItem i;
        i.id = std::move(id);
        i.kind = kind;
        i.target = std::move(target);
        i.value_name = std::move(value);
        return i;
    }
};

TEST_F(RemoveTest, RefusedBeforeAnySearchAndForNoOrTooManyIds) {
    // No search has run yet, so the request is refused before its ids are looked at.
    EXPECT_THAT(uninstall_remove_task(*s, {"x"}),
                vd::test::IsErrorWith(ErrorCode::no_scan, "primero hay que buscar los restos"));
    // From here on a last search exists, so the refusals below are about the ids alone.
    search("Zenit Painter");
    EXPECT_THAT(uninstall_remove_task(*s, {}), vd::test::IsErrorWith(ErrorCode::bad_request, "no hay nada seleccionado"));
    // One id over the limit. It gets the same answer as an empty selection, and no id is
    // processed.
    std::vector<std::string> ids(max_remove_ids + 1, "x");
    EXPECT_THAT(uninstall_remove_task(*s, ids), vd::test::IsErrorWith(ErrorCode::bad_request, "no hay nada seleccionado"));
    // Now exactly the limit, which is allowed. The ids are all the same unknown "x", and each one
    // still gets its own failure entry, so repeats are not merged.
    ids.pop_back();
    auto all = uninstall_remove_task(*s, ids);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->failed.size(), max_remove_ids);
    EXPECT_EQ(all->failed[0], (ipc::RemoveFailure{"x", "", "no pertenece a la última búsqueda"}));
    // A request that removes nothing leaves no trace: even the state's own folder has not been
    // created.
    EXPECT_FALSE(fs::exists(data / "uninstall"));
}

TEST_F(RemoveTest, RemovesFoldersAndFilesOnceAndKeepsTheSearch) {
    add_user(ana_sid, "ana");
    fixture.file("ProgramData/Zenit Painter/a.bin", 1000);
    fixture.file("ProgramData/Zenit Painter/sub/b.bin", 24);
    fixture.file("Users/ana/Desktop/Zenit Painter.lnk", 7);
    fixture.file("Big/keep.bin", 500);
    // A link deep inside the folder to be removed, pointing at a 500-byte file's folder outside
    // it. Following it would delete that file and inflate the byte count.
    fixture.link(fixture.root() / "Big", "ProgramData/Zenit Painter/sub/link");
    const auto found = search("Zenit Painter");
    const std::string dir = id_of(found, "C:\\ProgramData\\Zenit Painter");
    const std::string lnk = id_of(found, "C:\\Users\\ana\\Desktop\\Zenit Painter.lnk");

    // An unknown id, two good ones and a repeat. The repeat is tried again and finds the folder
    // gone, so the same id ends up in both removed and failed.
    const auto summary = remove({"nope", dir, lnk, dir});
    EXPECT_THAT(summary.removed, ElementsAre(dir, lnk));
    // 1000 + 24 bytes from the folder and 7 from the shortcut make 1031. The 500 bytes behind the
    // link are not counted.
    EXPECT_EQ(summary.bytes_freed, 1031u);
    EXPECT_THAT(summary.failed,
                ElementsAre(ipc::RemoveFailure{"nope", "", "no pertenece a la última búsqueda"},
                            ipc::RemoveFailure{dir, "C:\\ProgramData\\Zenit Painter", "ya no existe"}));
    // A backup folder is reported for registry items only, and this request had none.
    EXPECT_EQ(summary.registry_backup_dir, std::nullopt);
    EXPECT_FALSE(fs::exists(fixture.host("ProgramData/Zenit Painter")));
    EXPECT_FALSE(fs::exists(fixture.host("Users/ana/Desktop/Zenit Painter.lnk")));
    // The link inside went as a link; what it pointed at stays.
    EXPECT_EQ(fs::file_size(fixture.host("Big/keep.bin")), 500u);
    // Removal does not trim the last search. That is why a repeated id is answered with "ya no
    // existe" and not as an item the search never had.
    EXPECT_EQ(s->last_search->items.size(), found.items.size());
}

TEST_F(RemoveTest, PlantedLinkIsRefusedAndItsTargetUntouched) {
    fixture.file("ProgramData/Zenit Painter/a.bin", 10);
    const auto found = search("Zenit Painter");
    const std::string id = id_of(found, "C:\\ProgramData\\Zenit Painter");
    // Between the search and the removal the folder becomes a link to a folder
    // that must survive.
    fs::remove_all(fixture.host("ProgramData/Zenit Painter"));
    fixture.file("Users/Secret/keep.txt", 33);
    // The link takes the very path the search recorded, so the id is still valid and only a look
    // at the disk during removal can tell the difference.
    fixture.link(fixture.root() / "Users/Secret", "ProgramData/Zenit Painter");
    const auto summary = remove({id});
    EXPECT_THAT(summary.removed, IsEmpty());
    EXPECT_THAT(summary.failed, ElementsAre(ipc::RemoveFailure{id, "C:\\ProgramData\\Zenit Painter",
                                                               "no se toca: es un enlace; no se sigue"}));
    EXPECT_EQ(fs::file_size(fixture.host("Users/Secret/keep.txt")), 33u);

    // A link on the way to the target is refused the same way.
    fixture.file("Elsewhere/Foo/x.txt", 3);
    fixture.link(fixture.root() / "Elsewhere", "ProgramData/Jump");
    // Here Foo is a real folder and its parent Jump is the link. Checking the last part of the
    // path alone would miss it.
    plant_search({folder("C:\\ProgramData\\Jump\\Foo")});
    EXPECT_THAT(remove({"f1"}).failed, ElementsAre(ipc::RemoveFailure{"f1", "C:\\ProgramData\\Jump\\Foo",
                                                                     "no se toca: es un enlace; no se sigue"}));
    EXPECT_TRUE(fs::exists(fixture.host("Elsewhere/Foo/x.txt")));
}

TEST_F(RemoveTest, FolderRulesAtRemovalTime) {
    add_user(ana_sid, "ana");
    // Registers another application inside Suite. Suite itself belongs to nobody, but deleting it
    // would take Other along.
    machine_app("Other", "Other", {RegValue::sz("InstallLocation", "C:\\ProgramData\\Suite\\Other")});
    fixture.dir("ProgramData/Suite/Other");
    fixture.dir("Windows/Foo");
    fixture.dir("Users/ana/AppData/Roaming/Foo");
    fixture.dir("Users/ana/Documents/Foo");
    fixture.dir("Tools/Mine");
    fixture.dir("Users/ana/Desktop/Work Files");
    fixture.dir("Windows./Foo");  // a host folder of its own, in no root
    struct Case {
        const char* target;
        const char* reason;  // empty: removed
    };
    // Each target is judged on its own, and the expected text shows which rule answered. Roaming
    // is refused while Roaming\Foo goes, because a cleaning root is never a leftover itself.
    // "Windows." is not the Windows folder, so it is refused for lying in no root and not for
    // being inside Windows.
    const Case cases[] = {
        {"Program Files\\Foo", "no se toca: ruta no válida"},
        {"C:\\ProgramData\\..\\Foo", "no se toca: ruta no válida"},
        {"C:\\ProgramData\\Missing", "ya no existe"},
        {"c:\\WINDOWS\\Foo", "no se toca: está dentro de la carpeta de Windows"},
        {"C:\\Users\\ana\\AppData\\Roaming", "no se toca: está fuera de las carpetas donde Veldrin limpia"},
        {"C:\\Users\\ana\\Documents\\Foo", "no se toca: está fuera de las carpetas donde Veldrin limpia"},
        {"C:\\ProgramData\\Suite", "no se toca: contiene la carpeta de otra aplicación instalada"},
        {"C:\\Users\\ana\\AppData\\Roaming\\Foo", ""},
        // The searched application's own install folder needs a root like any other.
        {"C:\\Tools\\Mine", "no se toca: está fuera de las carpetas donde Veldrin limpia"},
        // Other spellings of the folders above are the same folders.
        {"\\\\?\\C:\\Windows\\Foo", "no se toca: está dentro de la carpeta de Windows"},
        {"C:\\Windows.\\Foo", "no se toca: está fuera de las carpetas donde Veldrin limpia"},
        {"C:\\Users\\ana\\\\Documents\\Foo", "no se toca: está fuera de las carpetas donde Veldrin limpia"},
        {"\\\\?\\C:\\Users\\ana\\AppData\\Roaming\\", "no se toca: está fuera de las carpetas donde Veldrin limpia"},
        {"C:\\Users\\ana\\AppData\\Roaming\\.", "no se toca: está fuera de las carpetas donde Veldrin limpia"},
        {"C:\\ProgramData\\\\Suite", "no se toca: contiene la carpeta de otra aplicación instalada"},
        // A folder on a desktop is the user's, whatever the search thought.
        {"C:\\Users\\ana\\Desktop\\Work Files", "no se toca: está fuera de las carpetas donde Veldrin limpia"},
    };
    std::vector<LeftoverItem> items;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The index in the id ties each item to its case: case 3 becomes "id3", and the checks
        // below look it up by that name.
        items.push_back(folder(cases[i].target, "id" + std::to_string(i)));
        ids.push_back("id" + std::to_string(i));
    }
    // The planted application claims C:\Tools\Mine as its install folder, with a trailing
    // backslash, so the Tools case shows that such a claim gives no right to delete.
    plant_search(items, "C:\\Tools\\Mine\\");
    const auto summary = remove(ids);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "id" + std::to_string(i);
        if (*cases[i].reason == '\0') {
            EXPECT_THAT(summary.removed, ::testing::Contains(id)) << cases[i].target;
            continue;
        }
        // Without this flag, a case missing from the failed list would pass unnoticed, since the
        // comparisons inside the loop would never run.
        bool seen = false;
        for (const auto& f : summary.failed)
            if (f.id == id) {
                seen = true;
                EXPECT_EQ(f.reason, cases[i].reason) << cases[i].target;
                // The summary repeats the target as the search spelled it, not a normalised form.
                EXPECT_EQ(f.target, cases[i].target);
            }
        EXPECT_TRUE(seen) << cases[i].target;
    }
    // The summary could claim a refusal and still be wrong, so the folders are checked on disk as
    // well.
    EXPECT_TRUE(fs::exists(fixture.host("ProgramData/Suite/Other")));
    EXPECT_TRUE(fs::exists(fixture.host("Windows/Foo")));
    EXPECT_TRUE(fs::exists(fixture.host("Users/ana/Documents/Foo")));
    EXPECT_TRUE(fs::exists(fixture.host("Tools/Mine")));
    EXPECT_TRUE(fs::exists(fixture.host("Users/ana/Desktop/Work Files")));
}

// What the user and the machine keep: none of it may go, whatever an
// application's InstallLocation says.
struct HostileLocation {
    const char* location;
    // Chooses the hive the application is registered in: ana's own when true, the machine's when
    // false.
    bool from_user_hive = false;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the type. Without
// it, a failing case would be shown as raw bytes instead of its location.
void PrintTo(const HostileLocation& h, std::ostream* os) { *os << h.location << (h.from_user_hive ? " (user)" : ""); }

class HostileLocationTest : public RemoveTest, public ::testing::WithParamInterface<HostileLocation> {
protected:
    // Paths below the fixture root, all created before the search and all expected to exist at the
    // end, whichever location is being tried. They cover both users' profiles, the public one,
    // Program Files and Windows.
    const std::vector<std::string> kept = {
        "Users/ana/Documents/Taxes 2024/return.pdf", "Users/ana/Desktop/Work Files/plan.txt",
        "Users/ana/AppData/Roaming/notes.txt",      "Users/luis/Documents/luis.txt",
        "Users/Public/Shared Stuff/shared.txt",     "Program Files/Common Files/shared.dll",
        "Program Files/Other Vendor Tool/tool.exe", "Windows/System32/config/SYSTEM.keep",
    };
};

// Checks the location at two separate points: the search must not offer it, and removal must
// refuse it even when it is put into the search result by hand.
TEST_P(HostileLocationTest, IsNeverOfferedNorRemoved) {
    add_user(ana_sid, "ana");
    add_user(luis_sid, "luis");
    for (const std::string& f : kept) fixture.file(f, 10);
    const std::vector<RegValue> values{RegValue::sz("InstallLocation", GetParam().location)};
    if (GetParam().from_user_hive) user_app(ana_sid, "ZP", "Zenit Painter", values);
    else machine_app("ZP", "Zenit Painter", values);
    const auto found = search_registered();
    std::vector<std::string> ids;
    for (const auto& i : found.items) {
        // This text is the reason given to a folder offered because of InstallLocation. Other
        // finds are allowed, but none may rest on the claimed location.
        EXPECT_NE(i.why, "Carpeta donde estaba instalada") << i.target;
        ids.push_back(i.id);
    }
    // Everything the search did offer is really removed, so the final check also covers finds made
    // by name. An empty list is skipped because the task refuses it as a bad request.
    if (!ids.empty()) remove(ids);
    // The location itself, asked for directly, is refused too.
    ASSERT_TRUE(s->last_search);
    {
        std::lock_guard lock(s->search_mutex);
        // Appended to the real result, so the application beside it is the one whose
        // InstallLocation names this same folder. Removal sees the claim and the target agree and
        // must still say no.
        s->last_search->items.push_back(folder(GetParam().location, "claimed"));
    }
    const auto summary = remove({"claimed"});
    EXPECT_THAT(summary.removed, IsEmpty());
    for (const std::string& f : kept) EXPECT_TRUE(fs::exists(fixture.host(f))) << f;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, HostileLocationTest,
    ::testing::Values(HostileLocation{"\\\\?\\C:\\Users"}, HostileLocation{"\\\\?\\C:\\Windows"},
                      HostileLocation{"\\\\?\\C:\\Program Files"}, HostileLocation{"C:\\Users\\\\ana"},
                      HostileLocation{"C:\\Users\\ana\\\\Documents"}, HostileLocation{"c:/users/ana/.."},
                      HostileLocation{"C:\\USERS\\ANA\\DOCUMENTS"}, HostileLocation{"C:\\Users\\ana\\Documents."},
                      HostileLocation{"C:\\Users\\ana \\"}, HostileLocation{"\\\\?\\C:\\Windows\\System32\\config"},
                      HostileLocation{"C:\\Users\\ana\\AppData\\Roaming\\"},
                      HostileLocation{"C:\\Users\\ana\\Documents\\Taxes 2024"},
                      HostileLocation{"C:\\Users\\ana\\Desktop\\Work Files"},
                      HostileLocation{"C:\\Users\\Public\\Shared Stuff"},
                      HostileLocation{"C:\\Program Files\\Common Files"},
                      HostileLocation{"\\\\?\\C:\\Program Files\\\\Common Files\\"},
                      HostileLocation{"C:\\Users\\luis"}, HostileLocation{"C:\\Users\\luis\\Documents"},
                      HostileLocation{"C:\\Program Files\\Other Vendor Tool", true}));

// A start-up entry belongs to the application only if its command names the install folder or
// something inside it. Sharing the first letters of the path is not enough.
TEST_F(RemoveTest, OnlyStartUpEntriesInsideTheFolderItselfGo) {
    fixture.file("Program Files/Zenit/Painter/painter.exe", 10);
    fixture.file("Program Files/Zenit/PainterPro/upd.exe", 10);
    machine_app("ZP", "Zenit Painter", {RegValue::sz("InstallLocation", "C:\\Program Files\\Zenit\\Painter")});
    const platform::RegKey run = Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    struct Case {
        const char* name;
        const char* command;
        bool removed;
    };
    // The match must end at a path boundary. PainterPro, Painter2 and "Painter x.exe" all start
    // with the folder's path but go on with another name. A backslash, a closing quote or the end
    // of the command does count. In "Second" the first hit is PainterPro, so the search must carry
    // on to the later, real one.
    const Case cases[] = {
        {"Pro", "\"C:\\Program Files\\Zenit\\PainterPro\\upd.exe\" /bg", false},
        {"Pro2", "C:\\Program Files\\Zenit\\Painter2\\x.exe", false},
        {"Spaced", "C:\\Program Files\\Zenit\\Painter x.exe", false},
        {"Tray", "\"C:\\Program Files\\Zenit\\Painter\\tray.exe\" /min", true},
        {"Slashes", "c:/program files/zenit/painter/x.exe", true},
        {"Bare", "C:\\Program Files\\Zenit\\Painter", true},
        {"Quoted", "\"C:\\Program Files\\Zenit\\Painter\" --start", true},
        {"Second", "C:\\Other\\a.exe C:\\Program Files\\Zenit\\PainterPro C:\\Program Files\\Zenit\\Painter\\b", true},
    };
    for (const Case& c : cases) fixture.set(run, RegValue::sz(c.name, c.command));
    const auto found = search_registered();
    std::vector<std::string> ids;
    // Only start-up values are selected, so the install folder and the other finds stay out of
    // this removal.
    for (const auto& i : found.items)
        if (i.kind == "reg_value") ids.push_back(i.id);
    remove(ids);
    std::vector<std::string> left;
    for (const auto& [name, data] : host().reg_values({"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", std::nullopt}))
        left.push_back(name);
    // True on the left means the entry is gone, so one comparison covers both directions: entries
    // that should go and entries that should stay.
    for (const Case& c : cases)
        EXPECT_EQ(std::find(left.begin(), left.end(), c.name) == left.end(), c.removed) << c.name;
}

TEST_F(RemoveTest, AnInstallLocationThatIsNoOwnFolderClaimsNoStartUpEntry) {
    add_user(ana_sid, "ana");
    fixture.file("Program Files/Other/o.exe", 10);
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
                RegValue::sz("Other", "\"C:\\Program Files\\Other\\o.exe\""));
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
                RegValue::sz("Sync", "C:\\Users\\ana\\AppData\\Local\\Sync\\sync.exe"));
    // Program Files and a user's profile hold many applications. If such a location were accepted
    // as the application's folder, the entries for Other and Sync would both look like its own.
    for (const char* location : {"C:\\Program Files\\", "\\\\?\\C:\\Program Files", "C:\\Users\\ana"}) {
        // Each round writes the same ZP entry again with a new location. It has to replace the
        // previous one, as search_registered() accepts a single application.
        machine_app("ZP", "Zenit Painter", {RegValue::sz("InstallLocation", location)});
        const auto found = search_registered();
        // The message reads value_name only when the check fails, that is, for an item that is a
        // registry value.
        for (const auto& i : found.items) EXPECT_NE(i.kind, "reg_value") << location << ": " << *i.value_name;
    }
}

TEST_F(RemoveTest, AFolderOnTheDesktopIsNeverAnApplications) {
    add_user(ana_sid, "ana");
    fixture.file("Users/ana/Desktop/Work Files/plan.txt", 10);
    fixture.file("Users/ana/Desktop/Work Files.lnk", 3);
    // The same name three times: a folder on the desktop, a shortcut beside it, and a Start Menu
    // folder holding a shortcut.
    fixture.file("Users/ana/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Work Files/Work Files.lnk", 4);
    const auto found = search("Work Files");
    std::vector<std::string> targets;
    for (const auto& i : found.items) targets.push_back(i.target);
    // Shortcut files are; the folders holding them, and the user's folder, are not.
    EXPECT_THAT(targets, ::testing::UnorderedElementsAre(
                             "C:\\Users\\ana\\Desktop\\Work Files.lnk",
                             "C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Work "
                             "Files\\Work Files.lnk"));
    std::vector<std::string> ids;
    for (const auto& i : found.items) ids.push_back(i.id);
    EXPECT_EQ(remove(ids).removed.size(), 2u);
    EXPECT_TRUE(fs::exists(fixture.host("Users/ana/Desktop/Work Files/plan.txt")));
    // The Start Menu folder the shortcut came in went with it, being empty.
    EXPECT_FALSE(fs::exists(fixture.host("Users/ana/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Work Files")));
    // Tidying up empty folders stops here: Programs is shared by all of the user's applications
    // and stays.
    EXPECT_TRUE(fs::exists(fixture.host("Users/ana/AppData/Roaming/Microsoft/Windows/Start Menu/Programs")));
}

TEST_F(RemoveTest, UserApplicationReachesOnlyItsOwnProfile) {
    add_user(ana_sid, "ana");
    add_user(luis_sid, "luis");
    fixture.dir("Users/luis/AppData/Roaming/Tool");
    fixture.dir("Users/ana/AppData/Roaming/Tool");
    InstalledApp app;
    app.id = "user-app";
    app.name = "Tool";
    // Ties the application to ana's profile. With a user set, the folders of other profiles are no
    // longer places where removal may work.
    app.sid = ana_sid;
    app.install_location = "C:\\Users\\luis\\AppData\\Roaming\\Tool";  // claims luis's folder as its own
    {
        std::lock_guard lock(s->search_mutex);
        // The two targets differ only in the profile. The install location above backs the wrong
        // one, which must not make it acceptable.
        s->last_search = LastSearch{app, {folder("C:\\Users\\luis\\AppData\\Roaming\\Tool", "luis"),
                                          folder("C:\\Users\\ana\\AppData\\Roaming\\Tool", "ana")}};
    }
    const auto summary = remove({"luis", "ana"});
    EXPECT_THAT(summary.removed, ElementsAre("ana"));
    EXPECT_THAT(summary.failed,
                ElementsAre(ipc::RemoveFailure{"luis", "C:\\Users\\luis\\AppData\\Roaming\\Tool",
                                               "no se toca: está fuera de las carpetas donde Veldrin limpia"}));
    EXPECT_TRUE(fs::exists(fixture.host("Users/luis/AppData/Roaming/Tool")));
}

TEST_F(RemoveTest, EmptyPublisherFolderGoesWithItsLastApplication) {
    add_user(ana_sid, "ana");
    fixture.file("Users/ana/AppData/Roaming/Zenit/Painter/a.txt", 5);
    fixture.file("Users/ana/AppData/Roaming/Other/Painter/a.txt", 5);
    // The publisher's name lets the search recognise Zenit\Painter as the two halves of "Zenit
    // Painter", and marks Zenit as the publisher's folder.
    machine_app("ZP", "Zenit Painter", {RegValue::sz("Publisher", "Zenit Soft, S.L.")});
    auto found = leftovers_by_name_task(*s, "Zenit Painter");
    ASSERT_TRUE(found);
    const std::string id = id_of(*found, "C:\\Users\\ana\\AppData\\Roaming\\Zenit\\Painter");
    EXPECT_THAT(remove({id}).removed, ElementsAre(id));
    // Only Painter was requested. Its parent Zenit went because it was left empty, and the climb
    // ended there: Roaming is still in place.
    EXPECT_FALSE(fs::exists(fixture.host("Users/ana/AppData/Roaming/Zenit")));
    EXPECT_TRUE(fs::exists(fixture.host("Users/ana/AppData/Roaming")));
}

// The backup, read back with our own reader and merged by hivexregedit into a
// copy of the hive taken before the deletion was made empty of the key.
std::string backup_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Read in binary mode so that the bytes arrive unchanged; turning them into text is left to
    // reg_file_text.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto text = platform::reg_file_text(bytes);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
}

TEST_F(RemoveTest, RegistryKeysAreBackedUpBeforeTheyGo) {
    add_user(ana_sid, "ana");
    const platform::RegKey app = Builder::hklm("SOFTWARE\\Zenit\\Zenit Painter");
    fixture.set(app, RegValue::sz("Path", "C:\\Zenit"));
    fixture.set(app, RegValue::dword("Runs", 42));
    // A subkey with a value of its own, so the backup must cover the whole tree and not just the
    // top key's values.
    fixture.set(platform::subkey(app, "Recent"), RegValue::multi_sz("Files", std::vector<std::string>{"a", "b"}));
    // Two values in the same Run key: one points into the application and goes, the other must
    // outlive it. For a value, only the value is deleted, never the key.
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
                RegValue::sz("ZenitPainter", "C:\\Zenit\\zp.exe"));
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"), RegValue::sz("Keep", "x.exe"));
    machine_app("ZP", "Zenit Painter", {RegValue::sz("Publisher", "Zenit")});

    auto found = leftovers_by_name_task(*s, "Zenit Painter");
    ASSERT_TRUE(found);
    const std::string key_id = id_of(*found, "HKLM\\SOFTWARE\\Zenit\\Zenit Painter");
    const std::string run_id = id_of(*found, "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    const auto summary = remove({key_id, run_id});
    EXPECT_THAT(summary.removed, ElementsAre(key_id, run_id));
    EXPECT_THAT(summary.failed, IsEmpty());
    const fs::path backups = data / "uninstall" / "registry-backups";
    EXPECT_EQ(summary.registry_backup_dir, backups.string());

    UninstallHost h = host();
    EXPECT_FALSE(h.reg_key_exists({"SOFTWARE\\Zenit\\Zenit Painter", std::nullopt}));
    // The publisher key held nothing else: it went too.
    EXPECT_FALSE(h.reg_key_exists({"SOFTWARE\\Zenit", std::nullopt}));
    EXPECT_THAT(h.reg_values({"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", std::nullopt}),
                ElementsAre(std::pair<std::string, std::string>{"Keep", "x.exe"}));

    // One file per item, named from the clock and the item's id, so the key and the Run value are
    // backed up separately.
    const fs::path key_file = backups / ("1700000000-" + key_id + ".reg");
    const fs::path run_file = backups / ("1700000000-" + run_id + ".reg");
    ASSERT_TRUE(fs::exists(key_file));
    ASSERT_TRUE(fs::exists(run_file));
    const std::string text = backup_text(key_file);
    EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\r\n"));

    // The backup goes back into the hive with hivexregedit, which (unlike
    // the registry editor) creates no missing parent key.
    ASSERT_TRUE(fixture.registry().create_key(Builder::hklm("SOFTWARE\\Zenit")));
    std::string unix_text;
    // The backup uses "\r\n" line ends. The copy for hivexregedit keeps only "\n".
    for (char c : text)
        if (c != '\r') unix_text += c;
    const fs::path merge = data / "merge.reg";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program below opens the file.
    std::ofstream(merge) << unix_text;
    // The hive file's root already is SOFTWARE. The prefix is cut from each key path, so
    // HKEY_LOCAL_MACHINE\SOFTWARE\Zenit lands at \Zenit in the file.
    const std::vector<std::string> argv{"hivexregedit", "--merge", "--prefix", "HKEY_LOCAL_MACHINE\\SOFTWARE",
                                        fixture.config_dir() + "/SOFTWARE", merge.string()};
    auto run = platform::run_program(argv);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->err;
    UninstallHost after = host();
    // reg_values gives only values readable as text, so the number in Runs is absent here. The
    // list of names on the next line shows that it was restored too.
    EXPECT_THAT(after.reg_values({"SOFTWARE\\Zenit\\Zenit Painter", std::nullopt}),
                ElementsAre(std::pair<std::string, std::string>{"Path", "C:\\Zenit"}));
    EXPECT_THAT(*after.reg_value_names({"SOFTWARE\\Zenit\\Zenit Painter", std::nullopt}), ElementsAre("Path", "Runs"));
    // The two strings of the multi-string value come back joined by a line break.
    EXPECT_THAT(after.reg_values({"SOFTWARE\\Zenit\\Zenit Painter\\Recent", std::nullopt}),
                ElementsAre(std::pair<std::string, std::string>{"Files", "a\nb"}));
}

TEST_F(RemoveTest, ProtectedRegistryAreaAndVanishedItems) {
    add_user(ana_sid, "ana");
    for (const char* k : {"SOFTWARE\\Microsoft\\Foo", "SOFTWARE\\Vendor\\Editor", "SOFTWARE\\A\\B\\C",
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo", "SOFTWARE\\WOW6432Node\\Vendor\\Editor",
                          "SOFTWARE\\Vendor\\Other", "SYSTEM\\Foo"})
        fixture.set(Builder::hklm(k), RegValue::sz("v", "1"));
    fixture.set(Builder::hku(std::string(ana_sid) + "\\Software\\Zenit"), RegValue::sz("v", "1"));
    fixture.set(Builder::hklm("SOFTWARE\\Vendor\\Tool"), RegValue::sz("v", "1"));
    // A user id that was never added, so no profile stands behind this path.
    const std::string gone_user = "HKU\\S-1-5-21-9-9-9-9\\Software\\Zenit";
    struct Case {
        LeftoverItem item;
        const char* reason;  // empty: removed
    };
    // Depth matters: Vendor\Editor may go, but A\B\C is one level too deep and SOFTWARE itself too
    // shallow. Microsoft is closed except for an application's own key under Uninstall. Case "m"
    // is a value that exists, yet outside the start-up keys it is refused. Case "n" sits in an
    // allowed key but has vanished, which gives a different reason.
    const Case cases[] = {
        {key("HKLM\\SOFTWARE\\Microsoft\\Foo", "a"), "no se toca: esa parte del registro no se toca"},
        {key("HKLM\\SOFTWARE\\Vendor\\Editor", "b"), ""},
        {key("HKLM\\SOFTWARE\\WOW6432Node\\Vendor\\Editor", "c"), ""},
        {key("HKLM\\SOFTWARE\\A\\B\\C", "d"), "no se toca: esa parte del registro no se toca"},
        {key("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo", "e"), ""},
        {key("HKLM\\SOFTWARE", "f"), "no se toca: esa parte del registro no se toca"},
        {key("HKLM\\SYSTEM\\Foo", "g"), "no se toca: esa parte del registro no se toca"},
        {key("HKLM\\SOFTWARE\\\\Foo", "h"), "no se toca: esa parte del registro no se toca"},
        {key("HKCU\\Software\\Foo", "i"), "no se toca: ruta de registro no válida"},
        {key(gone_user, "j"), "no se toca: esa parte del registro no se toca"},
        {key("HKU\\" + std::string(ana_sid) + "\\Software\\Zenit", "k"), ""},
        {key("HKLM\\SOFTWARE\\Vendor\\Missing", "l"), "ya no existe"},
        {key("HKLM\\SOFTWARE\\Vendor\\Other", "m", LeftoverKind::reg_value, "v"),
         "no se toca: esa parte del registro no se toca"},
        {key("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "n", LeftoverKind::reg_value, "Gone"),
         "ya no existe"},
    };
    std::vector<LeftoverItem> items;
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        items.push_back(c.item);
        ids.push_back(c.item.id);
    }
    // Makes sure the Run key exists, so that "Gone" is missing as a value and not because its key
    // is missing.
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"), RegValue::sz("Other", "x"));
    plant_search(items);
    const auto summary = remove(ids);
    for (const Case& c : cases) {
        if (*c.reason == '\0') {
            EXPECT_THAT(summary.removed, ::testing::Contains(c.item.id)) << c.item.target;
            continue;
        }
        bool seen = false;
        for (const auto& f : summary.failed)
            if (f.id == c.item.id) {
                seen = true;
                EXPECT_EQ(f.reason, c.reason) << c.item.target;
            }
        EXPECT_TRUE(seen) << c.item.target;
    }
    UninstallHost h = host();
    EXPECT_TRUE(h.reg_key_exists({"SOFTWARE\\Microsoft\\Foo", std::nullopt}));
    EXPECT_TRUE(h.reg_key_exists({"SOFTWARE\\A\\B\\C", std::nullopt}));
    EXPECT_FALSE(h.reg_key_exists({"SOFTWARE\\Vendor\\Editor", std::nullopt}));
    // No vendor on these items: the publisher key is left even when empty.
    EXPECT_TRUE(h.reg_key_exists({"SOFTWARE\\WOW6432Node\\Vendor", std::nullopt}));
    // Only removed items left backups: four keys.
    std::size_t files = 0;
    // Adds 1 for each regular file. The four are for items b, c, e and k; refused and vanished
    // items add nothing.
    for (const auto& e : fs::directory_iterator(data / "uninstall" / "registry-backups")) files += e.is_regular_file();
    EXPECT_EQ(files, 4u);
}

// The publisher's key is cleaned up after its last application, but only if it has neither subkeys
// nor values of whatever type.
TEST_F(RemoveTest, PublisherKeyWithAnyValueIsNotEmpty) {
    fixture.set(Builder::hklm("SOFTWARE\\Vendor\\Editor"), RegValue::sz("v", "1"));
    fixture.set(Builder::hklm("SOFTWARE\\Vendor"), RegValue::binary("Blob", {1, 2, 3}));
    fixture.set(Builder::hklm("SOFTWARE\\Maker\\Editor"), RegValue::sz("v", "1"));
    fixture.set(Builder::hklm("SOFTWARE\\Maker\\Tool"), RegValue::sz("v", "1"));
    fixture.set(Builder::hklm("SOFTWARE\\Solo\\Editor"), RegValue::sz("v", "1"));
    auto a = key("HKLM\\SOFTWARE\\Vendor\\Editor", "a");
    // The vendor is what allows the parent key to be considered at all; an item without one never
    // has its parent removed.
    a.vendor = "Vendor";
    auto b = key("HKLM\\SOFTWARE\\Maker\\Editor", "b");
    b.vendor = "Maker";
    auto c = key("HKLM\\SOFTWARE\\Solo\\Editor", "c");
    c.vendor = "Solo";
    plant_search({a, b, c});
    EXPECT_THAT(remove({"a", "b", "c"}).removed, ElementsAre("a", "b", "c"));
    UninstallHost h = host();
    EXPECT_TRUE(h.reg_key_exists({"SOFTWARE\\Vendor", std::nullopt}));  // held a binary value
    EXPECT_TRUE(h.reg_key_exists({"SOFTWARE\\Maker", std::nullopt}));   // held another key
    EXPECT_FALSE(h.reg_key_exists({"SOFTWARE\\Solo", std::nullopt}));
}

TEST_F(RemoveTest, ExistingBackupFileIsNeverOverwrittenAndNothingIsDeleted) {
    fixture.set(Builder::hklm("SOFTWARE\\Vendor\\Editor"), RegValue::sz("v", "1"));
    plant_search({key("HKLM\\SOFTWARE\\Vendor\\Editor", "a")});
    const fs::path backups = data / "uninstall" / "registry-backups";
    fs::create_directories(backups);
    fixture.file("Victim/target.txt", 9);
    // Occupies the exact name the backup for item "a" will want, using a link to a file elsewhere.
    // Writing through it would overwrite that file.
    fs::create_symlink(fixture.root() / "Victim/target.txt", backups / "1700000000-a.reg");
    const auto summary = remove({"a"});
    ASSERT_EQ(summary.failed.size(), 1u);
    // Only the start is compared, because the rest is the text of the underlying error.
    EXPECT_TRUE(summary.failed[0].reason.starts_with("no se pudo guardar la copia del registro: ")) << summary.failed[0].reason;
    EXPECT_EQ(summary.registry_backup_dir, std::nullopt);
    // The backup is written before the key is deleted, so when it cannot be saved the key must
    // still be there.
    EXPECT_TRUE(host().reg_key_exists({"SOFTWARE\\Vendor\\Editor", std::nullopt}));
    EXPECT_EQ(fs::file_size(fixture.root() / "Victim/target.txt"), 9u);
}

}  // namespace
}  // namespace vd::uninstall
