/*
 * Checks the search for what an application leaves behind: folders, shortcuts, registry keys and
 * start-up values. The name is cut down and turned into variants, which are matched, together with
 * the publisher and the install location, against a fixture installation. Exact matches are mostly
 * proposed as safe, merely similar ones are marked for review. Tests lay out files and registry
 * entries first and search afterwards. Expected reasons and categories are Spanish text, compared
 * word for word.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "uninstall_fixture.hpp"
#include "vd/uninstall/leftovers.hpp"

namespace vd::uninstall {
namespace {

using namespace vd::uninstall::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Words go from the end as long as they look like a version, an architecture or a language: in
// "Acme Editor 23.01 (x64)" first "(x64)", then "23.01", and Editor stops it. "App - Setup" keeps
// its dash because Setup is not such a word, while "Tool 1.2 - en-us" loses everything after Tool.
// A bare Beta stays, but one in brackets goes.
TEST(NoiseWords, TrailingVersionsAndArchitecturesGo) {
    struct Case {
        const char* name;
        const char* stripped;
    };
    const Case cases[] = {
        {"Acme Editor 23.01 (x64)", "Acme Editor"},
        {"App", "App"},
        {"v2", "v2"},  // a single word is never stripped
        {"App V3", "App"},
        {"App Beta", "App Beta"},
        {"App (Beta)", "App"},
        {"App - Setup", "App - Setup"},
        {"Tool 1.2 - en-us", "Tool"},
        {"Tool 64-bit version", "Tool"},
        {"Tool 1.2a_b-3", "Tool"},
        {"Tool vv9", "Tool"},
        {"Tool 1.2+", "Tool 1.2+"},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_noise_words(c.name), c.stripped) << c.name;
}

TEST(NameVariants, FromNamePublisherAndFolder) {
    struct Case {
        const char* name;
        const char* publisher;
        std::optional<std::string> location;
        std::vector<std::string> variants;
    };
    // Zenit Painter loses its publisher's first word to give painter. HP is too short to be a
    // variant, so it gives none until the install folder supplies SmartPrint. Tool fits both the
    // name without Microsoft and the folder, yet appears once.
    const Case cases[] = {
        {"Zenit Painter", "Zenit Soft, S.L.", std::nullopt, {"Zenit Painter", "painter"}},
        {"Acme Editor 23.01 (x64)", "", std::nullopt, {"Acme Editor", "Acme Editor 23.01 (x64)"}},
        {"HP", "", std::nullopt, {}},
        {"HP", "HP Inc.", "C:\\Program Files\\HP\\SmartPrint\\", {"SmartPrint"}},
        {"Microsoft Tool", "Microsoft", "C:\\Apps\\Tool", {"Microsoft Tool", "Tool"}},
        {"Big App", "", "C:\\Apps\\App", {"Big App"}},  // "app" is too short
    };
    for (const Case& c : cases) {
        InstalledApp app;
        app.name = c.name;
        app.publisher = c.publisher;
        app.install_location = c.location;
        std::vector<std::string> keys;
        for (const auto& v : name_variants(app)) keys.push_back(name_key(v));
        std::vector<std::string> want;
        for (const auto& v : c.variants) want.push_back(name_key(v));
        // Both sides are reduced to keys, so Painter against painter makes no difference, but the
        // order of the variants does.
        EXPECT_EQ(keys, want) << c.name;
    }
}

class LeftoverTest : public UninstallFixture {
protected:
    // Takes the context, the host and the installed list from the fixture as it is at the time of
    // the call, so folders and keys have to be in place before it.
    std::vector<LeftoverItem> search(const InstalledApp& app) {
        const ProfileContext ctx = profile_context(fixture.installation());
        UninstallHost h = host();
        return search_leftovers(app, ctx, h, fixture.drives(), h.list_installed_apps());
    }
    static InstalledApp app(std::string name, std::string publisher = "", std::optional<std::string> location = {}) {
        InstalledApp a;
        // Listed ids are hex digests, so this one equals none of them and installed entries stay
        // other applications.
        a.id = "searched";
        a.name = std::move(name);
        a.publisher = std::move(publisher);
        a.install_location = std::move(location);
        return a;
    }
    static std::vector<std::string> targets(const std::vector<LeftoverItem>& items) {
        std::vector<std::string> out;
        // A registry value is shown as its key, a bar and the value name; the target alone would
        // be the same for all values of one key.
        for (const auto& i : items) out.push_back(i.target + (i.value_name ? "|" + *i.value_name : ""));
        return out;
    }
    static const LeftoverItem* find(const std::vector<LeftoverItem>& items, std::string_view target) {
        for (const auto& i : items)
            if (i.target == target) return &i;
        return nullptr;
    }
};

TEST_F(LeftoverTest, PublisherFolderHoldsTheApplicationsFolder) {
    add_user(ana_sid, "ana");
    fixture.file("Users/ana/AppData/Roaming/Zenit/Painter/settings.ini", 50);
    fixture.dir("Users/ana/AppData/Roaming/Zenit/Painter Cache");
    fixture.dir("Users/ana/AppData/Roaming/Zenit/Brush");
    // The publisher's first word, Zenit, leads into the folder of that name, where the rest of the
    // application's name is enough. Painter equals the variant painter and is safe; Painter Cache
    // merely begins with it and needs review; Brush matches nothing.
    const auto items = search(app("Zenit Painter", "Zenit Soft, S.L."));
    const auto* painter = find(items, "C:\\Users\\ana\\AppData\\Roaming\\Zenit\\Painter");
    ASSERT_NE(painter, nullptr);
    EXPECT_FALSE(painter->review);
    EXPECT_EQ(painter->why, "«Zenit\\Painter»: carpeta de la aplicación dentro de la del fabricante");
    EXPECT_EQ(painter->category, "Datos y caché");
    EXPECT_EQ(painter->vendor, "Zenit");
    EXPECT_EQ(painter->size, 50u);
    EXPECT_EQ(painter->id, fnv1a_hex(vd::lower_text("Folder|" + painter->target)));
    const auto* cache = find(items, "C:\\Users\\ana\\AppData\\Roaming\\Zenit\\Painter Cache");
    ASSERT_NE(cache, nullptr);
    EXPECT_TRUE(cache->review);
    EXPECT_EQ(cache->category, "Datos y caché");
    EXPECT_EQ(cache->why, "«Zenit\\Painter Cache»: nombre parecido; revísala");
    EXPECT_EQ(find(items, "C:\\Users\\ana\\AppData\\Roaming\\Zenit\\Brush"), nullptr);
    // The publisher's folder is not proposed itself: it also holds Brush, which is not part of
    // this application.
    EXPECT_EQ(items.size(), 2u);
}

TEST_F(LeftoverTest, InstallFolderInsideASafeFolderIsDropped) {
    fixture.file("Program Files/Foobar/App/foobar.exe", 10);
    fixture.file("Program Files/Foobar/readme.txt", 5);
    const auto items = search(app("Foobar", "", "C:\\Program Files\\Foobar\\App\\"));
    // Two folders qualify, Foobar by its name and App inside it as the install location. Only the
    // outer one is kept, so nothing is counted twice: 10 + 5 = 15 bytes.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].target, "C:\\Program Files\\Foobar");
    EXPECT_EQ(items[0].category, "Carpeta del programa");
    EXPECT_EQ(items[0].why, "Carpeta «Foobar» con el nombre de la aplicación");
    EXPECT_EQ(items[0].size, 15u);
}

TEST_F(LeftoverTest, InstallFolderFoundTwiceKeepsItsFirstReason) {
    fixture.dir("Program Files/Zenit Painter");
    const auto items = search(app("Zenit Painter", "", "C:\\Program Files\\Zenit Painter"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].why, "Carpeta donde estaba instalada");
}

TEST_F(LeftoverTest, PerUserApplicationSearchesOnlyItsUser) {
    add_user(ana_sid, "ana");
    add_user(luis_sid, "luis");
    fixture.dir("Users/ana/AppData/Local/Zenit Painter");
    fixture.dir("Users/luis/AppData/Local/Zenit Painter");
    fixture.dir("ProgramData/Zenit Painter");
    fixture.set(Builder::hku(std::string(ana_sid) + "\\Software\\Zenit Painter"), RegValue::sz("a", "b"));
    fixture.set(Builder::hku(std::string(luis_sid) + "\\Software\\Zenit Painter"), RegValue::sz("a", "b"));
    fixture.set(Builder::hklm("SOFTWARE\\Zenit Painter"), RegValue::sz("a", "b"));
    fixture.set(Builder::hku(std::string(luis_sid) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                RegValue::sz("ZenitPainter", "C:\\Elsewhere\\zp.exe"));
    InstalledApp a = app("Zenit Painter");
    // With a SID set, shared places and other users' folders and keys are out: ProgramData, HKLM
    // and Luis's copies do not appear. Run values are the exception, as the one in Luis's hive is
    // still reported.
    a.sid = ana_sid;
    const auto items = search(a);
    EXPECT_THAT(targets(items),
                ElementsAre("C:\\Users\\ana\\AppData\\Local\\Zenit Painter",
                            "HKU\\" + std::string(ana_sid) + "\\Software\\Zenit Painter",
                            "HKU\\" + std::string(luis_sid) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run|ZenitPainter"));
    // Named like the application but pointing elsewhere: for review.
    EXPECT_TRUE(items[2].review);
    EXPECT_EQ(items[2].why, "Programa de inicio con el nombre de la aplicación");
    EXPECT_EQ(items[2].category, "Inicio automático");
}

TEST_F(LeftoverTest, UserApplicationNeverOwnsAnotherUsersFolder) {
    add_user(ana_sid, "ana");
    add_user(luis_sid, "luis");
    fixture.dir("Users/luis/AppData/Roaming/Tool");
    fixture.dir("Users/ana/Documents");
    fixture.dir("Program Files/Suite");
    struct Case {
        const char* location;
        bool proposed;
    };
    const Case cases[] = {
        {"C:\\Users\\luis\\AppData\\Roaming\\Tool", false},
        {"C:\\Users\\ana\\Documents", false},
        {"C:\\Program Files\\Suite", false},  // a program folder is never one user's
    };
    for (const Case& c : cases) {
        // The name matches none of the three folders, which all exist, so an item could come only
        // from the install location.
        InstalledApp a = app("Zenit Painter", "", c.location);
        a.sid = ana_sid;
        EXPECT_EQ(search(a).size(), c.proposed ? 1u : 0u) << c.location;
    }
}

TEST_F(LeftoverTest, TempFoldersOnlyByExactName) {
    add_user(ana_sid, "ana");
    fixture.dir("Users/ana/AppData/Local/Temp/ZenitPainter");
    fixture.dir("Users/ana/AppData/Local/Temp/ZenitPainterUpdate");
    fixture.dir("Users/ana/AppData/Local/ZenitPainterUpdate");
    const auto items = search(app("Zenit Painter"));
    // Both names with Update begin with the key zenitpainter. In Local that makes a similar match
    // for review; in Temp it is ignored and only the equal name counts.
    EXPECT_THAT(targets(items), ElementsAre("C:\\Users\\ana\\AppData\\Local\\Temp\\ZenitPainter",
                                            "C:\\Users\\ana\\AppData\\Local\\ZenitPainterUpdate"));
    EXPECT_EQ(items[0].category, "Datos y caché");
    EXPECT_FALSE(items[0].review);
    EXPECT_TRUE(items[1].review);
    EXPECT_EQ(items[1].why, "Carpeta «ZenitPainterUpdate» de nombre parecido; revísala antes de borrar");
}

TEST_F(LeftoverTest, SimilarNeedsASixByteVariantAndGenericNamesNeverMatch) {
    fixture.dir("ProgramData/Zenith");      // key begins with the 5-byte variant "zenit": not similar
    fixture.dir("ProgramData/ZenitTools");  // neither
    fixture.dir("ProgramData/Microsoft");
    // Zenit is not a generic name, so the empty result comes from the length of its key: five
    // bytes, one short of what a similar match needs.
    const auto items = search(app("Zenit"));
    EXPECT_THAT(items, IsEmpty());
    EXPECT_THAT(search(app("Microsoft")), IsEmpty());
}

TEST_F(LeftoverTest, FolderHoldingAnotherApplicationIsNotProposed) {
    // Installed inside the folder that bears the searched name, so removing that folder would take
    // Other Tool with it. The ProgramData folder holds no other application and is still proposed.
    machine_app("Other", "Other Tool", {RegValue::sz("InstallLocation", "C:\\Program Files\\Zenit Painter\\Plugins\\Other")});
    fixture.dir("Program Files/Zenit Painter/Plugins/Other");
    fixture.dir("ProgramData/Zenit Painter");
    const auto items = search(app("Zenit Painter"));
    EXPECT_THAT(targets(items), ElementsAre("C:\\ProgramData\\Zenit Painter"));
}

TEST_F(LeftoverTest, ShortcutsRegistryAndRunValuesInOrder) {
    add_user(ana_sid, "ana");
    fixture.file("Users/ana/Desktop/Zenit Painter.lnk", 3);
    // The right name but no shortcut extension, so it is not listed. The .URL file below is, as
    // the case of the extension does not matter.
    fixture.file("Users/ana/Desktop/Zenit Painter.txt", 3);
    fixture.file("Users/Public/Desktop/zenit-painter.URL", 4);
    fixture.file("ProgramData/Microsoft/Windows/Start Menu/Programs/Zenit/Zenit Painter.lnk", 7);
    fixture.file("Program Files/Zenit Painter/zp.exe", 100);
    machine_app("ZP", "Zenit Painter", {RegValue::sz("Publisher", "Zenit"),
                                        RegValue::sz("InstallLocation", "C:\\Program Files\\Zenit Painter")});
    fixture.set(Builder::hklm("SOFTWARE\\Zenit\\Zenit Painter"), RegValue::sz("v", "1"));
    fixture.set(Builder::hklm("SOFTWARE\\Zenit\\Zenit Painter Pro"), RegValue::sz("v", "1"));
    fixture.set(Builder::hklm("SOFTWARE\\WOW6432Node\\ZenitPainterX"), RegValue::sz("v", "1"));
    // Quotes, forward slashes and an argument surround the path; it must still be recognised as
    // lying in the install folder.
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
                RegValue::sz("Helper", "\"C:/Program Files/Zenit Painter/helper.exe\" /tray"));
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
                RegValue::sz("Unrelated", "C:\\Other\\x.exe"));

    UninstallHost h = host();
    const auto apps = h.list_installed_apps();
    ASSERT_EQ(apps.size(), 1u);
    const ProfileContext ctx = profile_context(fixture.installation());
    // The application comes from the very list passed along with it, so its own install location
    // must not count as another application inside the folder.
    const auto items = search_leftovers(apps[0], ctx, h, fixture.drives(), apps);
    const std::string uninstall_entry = "HKLM\\" + uninstall64 + "\\ZP";
    // Safe before review, then category, then larger first.
    EXPECT_THAT(targets(items),
                ElementsAre("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Zenit\\Zenit Painter.lnk",
                            "C:\\Users\\Public\\Desktop\\zenit-painter.URL",
                            "C:\\Users\\ana\\Desktop\\Zenit Painter.lnk",
                            "C:\\Program Files\\Zenit Painter",
                            "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run|Helper",
                            uninstall_entry, "HKLM\\SOFTWARE\\Zenit\\Zenit Painter",
                            "HKLM\\SOFTWARE\\Zenit\\Zenit Painter Pro", "HKLM\\SOFTWARE\\WOW6432Node\\ZenitPainterX"));
    // The shortcuts of 7, 4 and 3 bytes show the order by size, and the last two items are for
    // review because their key names only begin with a variant. Any other count stops the test
    // here, since the checks below index up to 8.
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[0].vendor, "Zenit");
    EXPECT_EQ(items[0].category, "Acceso directo");
    EXPECT_EQ(items[3].why, "Carpeta donde estaba instalada");
    EXPECT_EQ(items[4].why, "Programa de inicio que apunta a la carpeta de la aplicación");
    EXPECT_FALSE(items[4].review);
    EXPECT_EQ(items[4].value_name, "Helper");
    EXPECT_EQ(items[5].why,
              "La entrada de desinstalación sigue en el registro (aparece en «Aplicaciones» aunque ya no esté)");
    EXPECT_EQ(items[6].why, "Clave «Zenit\\Zenit Painter»");
    EXPECT_EQ(items[6].vendor, "Zenit");
    EXPECT_EQ(items[7].why, "Clave «Zenit\\Zenit Painter Pro» de nombre parecido");
    EXPECT_TRUE(items[7].review);
    EXPECT_EQ(items[8].why, "Clave «ZenitPainterX» de nombre parecido; revísala");
    // Registry ids hash kind, target and value name. A key has no value name but keeps the second
    // bar, unlike a folder id, which ends with its target.
    EXPECT_EQ(items[5].id, fnv1a_hex(vd::lower_text("RegKey|" + uninstall_entry + "|")));
    EXPECT_EQ(items[4].id,
              fnv1a_hex(vd::lower_text("RegValue|HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run|Helper")));
}

TEST_F(LeftoverTest, ShortTypedNameFindsNothing) {
    fixture.dir("ProgramData/HP");
    fixture.set(Builder::hklm("SOFTWARE\\HP"), RegValue::sz("v", "1"));
    // The folder and the key both equal the name exactly, but a two-letter name gives no variants
    // and so nothing to look for.
    EXPECT_THAT(search(app("HP")), IsEmpty());
}

TEST_F(LeftoverTest, ShortInstallLocationDoesNotClaimRunValues) {
    fixture.dir("App");
    fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"),
                RegValue::sz("Tray", "C:\\App\\tray.exe"));
    // The Run command does lie below C:\App, yet so short a location is not enough to claim it,
    // and a folder directly below the drive is not proposed either.
    EXPECT_THAT(search(app("Zenit Painter", "", "C:\\App")), IsEmpty());
}

TEST_F(LeftoverTest, LinksAmongCandidatesAreNeverListed) {
    fixture.dir("Elsewhere/Zenit Painter");
    fixture.file("Elsewhere/Zenit Painter/keep.txt", 10);
    fixture.link(fixture.root() / "Elsewhere/Zenit Painter", "ProgramData/Zenit Painter");
    // The link is a candidate twice, by name and as install location, and is left out both times;
    // proposing it could lead a removal to the files in Elsewhere.
    EXPECT_THAT(search(app("Zenit Painter", "", "C:\\ProgramData\\Zenit Painter")), IsEmpty());
}

}  // namespace
}  // namespace vd::uninstall
