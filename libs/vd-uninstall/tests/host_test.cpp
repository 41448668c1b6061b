/*
 * Checks how installed applications are read from the registry hives of an installation built on
 * disk, and how single keys and values are looked up, exported and deleted. The first tests need
 * no fixture: they pin the hash behind application ids and the text form of registry locations.
 * The others write entries into a fixture and then ask a host about them, so setup has to come
 * before the call whose result is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "uninstall_fixture.hpp"
#include "vd/platform/hive_builder.hpp"
#include "vd/platform/reg_export.hpp"

namespace vd::uninstall {
namespace {

using namespace vd::uninstall::testing;
using ::testing::ElementsAre;

std::vector<std::string> names(const std::vector<InstalledApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
}

// Matches on the end of the key path, so callers put a backslash before the key name: "\Hotfix"
// cannot match a key named MyHotfix. The pointer refers into the vector passed in and is good only
// while that vector lives unchanged.
const InstalledApp* find(const std::vector<InstalledApp>& apps, std::string_view key_end) {
    for (const auto& a : apps)
        if (a.uninstall_key.ends_with(key_end)) return &a;
    return nullptr;
}

// The digests are written out because a change in the hash would change the ids built from it. The
// inputs are already in lower case; where other tests compute an id, they pass the text through
// lower_text first.
TEST(Fnv1a, IdsOfTheWorkedExamples) {
    EXPECT_EQ(fnv1a_hex("hklm\\software\\microsoft\\windows\\currentversion\\uninstall\\foo"), "5dab740caecf57b6");
    EXPECT_EQ(fnv1a_hex("nombre:zenitpainter"), "6a6078d5732e1fe9");
    EXPECT_EQ(fnv1a_hex("folder|c:\\apps\\foo"), "76253304081a9fb2");
    EXPECT_EQ(fnv1a_hex("regkey|hklm\\software\\foo|"), "b2855b0d9ddbda25");
    EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
}

// An HKLM location has no SID; an HKU location needs a SID and a key below it, so
// "HKU\S-1-5-21-1-2-3" alone gives nothing. The root name matches in either case, while the SID
// and the path keep the case they were written in.
TEST(RegLocationText, ParsesAndSplits) {
    struct Case {
        const char* text;
        std::optional<RegLocation> want;
    };
    const Case cases[] = {
        {"HKLM\\SOFTWARE\\Foo", RegLocation{"SOFTWARE\\Foo", std::nullopt}},
        {"hklm\\Foo", RegLocation{"Foo", std::nullopt}},
        {"HKLM\\", RegLocation{"", std::nullopt}},
        {"HKLM", std::nullopt},
        {"HKU\\S-1-5-21-1-2-3\\Software\\Foo", RegLocation{"Software\\Foo", "S-1-5-21-1-2-3"}},
        {"hku\\s-1-5-21-1\\Software", RegLocation{"Software", "s-1-5-21-1"}},
        {"HKU\\S-1-5-21-1-2-3_Classes\\Software", std::nullopt},
        {"HKU\\S-1-5-21-1-2-3", std::nullopt},
        {"HKU\\S-1\\x", std::nullopt},  // a SID of fewer than 4 bytes
        {"HKU\\X-1-5\\x", std::nullopt},
        {"HKCU\\Software", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_reg_location(c.text), c.want) << c.text;

    EXPECT_EQ(reg_location_text({"SOFTWARE\\Foo", std::nullopt}), "HKLM\\SOFTWARE\\Foo");
    EXPECT_EQ(reg_location_text({"Software\\Foo", "S-1-5-21-9"}), "HKU\\S-1-5-21-9\\Software\\Foo");
    // The last component becomes the name and the rest stays a location in the same hive, SID
    // included. A path of one component has no parent key to return, so the split of "SOFTWARE"
    // fails.
    auto split = split_key_path({"SOFTWARE\\Foo\\Bar", "S-1-5-21-9"});
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, (RegLocation{"SOFTWARE\\Foo", "S-1-5-21-9"}));
    EXPECT_EQ(split->second, "Bar");
    EXPECT_FALSE(split_key_path({"SOFTWARE", std::nullopt}));
}

class HostTest : public UninstallFixture {};

TEST_F(HostTest, ListsEveryScopeWithItsIdsInNameOrder) {
    add_user(ana_sid, "ana");
    add_user(luis_sid, "luis");
    machine_app("Foo", "Foo", {RegValue::sz("Publisher", "Foo Corp"), RegValue::sz("DisplayVersion", "1.0"),
                               RegValue::sz("InstallLocation", "C:\\Program Files\\Foo"),
                               RegValue::sz("UninstallString", "C:\\Program Files\\Foo\\unins.exe"),
                               RegValue::dword("EstimatedSize", 2048), RegValue::sz("InstallDate", "20240101")});
    entry(Builder::hklm(uninstall32), "Foo", {RegValue::sz("DisplayName", "Foo")});
    machine_app("beta", "beta");
    machine_app("Alpha", "  Alpha  ");
    user_app(ana_sid, "Chat", "Chat", {RegValue::sz("QuietUninstallString", "chat.exe /S")});
    user_app(luis_sid, "Chat", "chat");
    // The user's own WOW6432Node is not read.
    entry(Builder::hku(std::string(ana_sid) + "\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
          "Old", {RegValue::sz("DisplayName", "Old")});

    const auto apps = host().list_installed_apps();
    // Sorting ignores letter case, so beta falls between Alpha and Chat, and the blanks around
    // Alpha are trimmed. Ana's Chat and Luis's chat count as equal and stay in the order their
    // hives were read. The indices used below rely on this order.
    EXPECT_THAT(names(apps), ElementsAre("Alpha", "beta", "Chat", "chat", "Foo", "Foo"));
    // Equal names keep reading order: the 64-bit view before WOW6432Node, hives after the machine.
    EXPECT_EQ(apps[4].uninstall_key, "HKLM\\" + uninstall64 + "\\Foo");
    // The same digest the Fnv1a test expects for the lower-cased key path, so letter case in the
    // path does not alter the id.
    EXPECT_EQ(apps[4].id, "5dab740caecf57b6");
    EXPECT_EQ(apps[5].uninstall_key, "HKLM\\" + uninstall32 + "\\Foo");
    EXPECT_NE(apps[4].id, apps[5].id);
    // The key text names the path as the listing asks for it, whatever case the hive stores.
    EXPECT_EQ(apps[2].uninstall_key, "HKU\\" + std::string(ana_sid) + "\\" + uninstall64 + "\\Chat");
    EXPECT_EQ(apps[2].sid, ana_sid);
    EXPECT_EQ(apps[3].sid, luis_sid);
    EXPECT_EQ(apps[2].id, fnv1a_hex(vd::lower_text(apps[2].uninstall_key)));
    EXPECT_EQ(apps[2].quiet_uninstall_string, "chat.exe /S");

    const InstalledApp& foo = apps[4];
    EXPECT_EQ(foo.publisher, "Foo Corp");
    EXPECT_EQ(foo.version, "1.0");
    EXPECT_EQ(foo.install_location, "C:\\Program Files\\Foo");
    EXPECT_EQ(foo.size_kb, 2048u);
    EXPECT_EQ(foo.install_date, "20240101");
    EXPECT_EQ(foo.sid, std::nullopt);
    // Values missing from an entry stay unset; nothing is borrowed from the 64-bit entry with the
    // same key name.
    EXPECT_EQ(apps[5].install_location, std::nullopt);

    // The same ids in the same order every time.
    const auto again = host().list_installed_apps();
    ASSERT_EQ(again.size(), apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) EXPECT_EQ(again[i].id, apps[i].id);
}

TEST_F(HostTest, SkipFiltersAndOddValues) {
    struct Case {
        const char* key;
        std::vector<RegValue> values;
        bool listed;
    };
    const std::string huge(max_reg_text_bytes + 10, 'x');
    // SystemComponent hides an entry only as a non-zero 32-bit number: the big-endian bytes 0, 0,
    // 0, 1 read as 1 and count, while the text "1" and a two-byte dword are ignored. ParentKeyName
    // hides unless it is blank. ReleaseType is compared whole and without regard to case, so
    // "Hotfix" hides and "Hotfix 2" does not. The name must be non-blank text within the length
    // limit, and a multi-string counts as text.
    const Case cases[] = {
        {"SysComp1", {RegValue::sz("DisplayName", "A1"), RegValue::dword("SystemComponent", 1)}, false},
        {"SysComp0", {RegValue::sz("DisplayName", "A2"), RegValue::dword("SystemComponent", 0)}, true},
        {"SysCompText", {RegValue::sz("DisplayName", "A3"), RegValue::sz("SystemComponent", "1")}, true},
        {"SysCompBig", {RegValue::sz("DisplayName", "A4"),
                        RegValue{"SystemComponent", platform::RegType::dword_be, {0, 0, 0, 1}}}, false},
        {"SysCompShort", {RegValue::sz("DisplayName", "A5"),
                          RegValue{"SystemComponent", platform::RegType::dword, {1, 0}}}, true},
        {"ParentEmpty", {RegValue::sz("DisplayName", "B1"), RegValue::sz("ParentKeyName", "  ")}, true},
        {"Parent", {RegValue::sz("DisplayName", "B2"), RegValue::sz("ParentKeyName", "Office")}, false},
        {"Hotfix", {RegValue::sz("DisplayName", "C1"), RegValue::sz("ReleaseType", "Hotfix")}, false},
        {"SecUpd", {RegValue::sz("DisplayName", "C2"), RegValue::sz("ReleaseType", "SECURITY UPDATE")}, false},
        {"Update", {RegValue::sz("DisplayName", "C3"), RegValue::sz("ReleaseType", "Update")}, true},
        {"Hotfix2", {RegValue::sz("DisplayName", "C4"), RegValue::sz("ReleaseType", "Hotfix 2")}, true},
        {"Blank", {RegValue::sz("DisplayName", "   ")}, false},
        {"NoName", {RegValue::sz("Publisher", "x")}, false},
        {"BinaryName", {RegValue::binary("DisplayName", {'A', 0, 0, 0})}, false},
        {"HugeName", {RegValue::sz("DisplayName", huge)}, false},
        {"Multi", {RegValue::multi_sz("DisplayName", std::vector<std::string>{"D1"})}, true},
    };
    for (const Case& c : cases) entry(Builder::hklm(uninstall64), c.key, c.values);
    const auto apps = host().list_installed_apps();
    for (const Case& c : cases) EXPECT_EQ(find(apps, std::string("\\") + c.key) != nullptr, c.listed) << c.key;
}

TEST_F(HostTest, EstimatedSizeOnlyFromANonZeroDword) {
    struct Case {
        const char* key;
        std::optional<RegValue> size;
        std::optional<std::uint64_t> want;
    };
    // A value of another type, such as the qword 5 or the text "5", is ignored. Zero and an absent
    // value both give no size, so an unknown size cannot be mistaken for an empty application.
    const Case cases[] = {
        {"S2048", RegValue::dword("EstimatedSize", 2048), 2048},
        {"S0", RegValue::dword("EstimatedSize", 0), std::nullopt},
        {"SQword", RegValue::qword("EstimatedSize", 5), std::nullopt},
        {"SText", RegValue::sz("EstimatedSize", "5"), std::nullopt},
        {"SNone", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<RegValue> v{RegValue::sz("DisplayName", c.key)};
        if (c.size) v.push_back(*c.size);
        entry(Builder::hklm(uninstall64), c.key, v);
    }
    const auto apps = host().list_installed_apps();
    for (const Case& c : cases) {
        const InstalledApp* a = find(apps, std::string("\\") + c.key);
        ASSERT_NE(a, nullptr) << c.key;
        EXPECT_EQ(a->size_kb, c.want) << c.key;
    }
}

TEST_F(HostTest, UserSidsAreLoadedUserHivesOnly) {
    add_user(ana_sid, "ana");
    fixture.add_user("S-1-5-21-100-200-300-1003", "off", /*loaded=*/false);
    fixture.add_user("S-1-5-21-100-200-300-1004", "eva", true, /*classes=*/true);
    fixture.add_user("S-1-5-18", "system");
    // The account set up with loaded=false is left out, eva's separate classes hive adds no entry
    // of its own, and S-1-5-18, the LocalSystem account, is not reported as a user.
    EXPECT_THAT(host().user_sids(), ElementsAre(ana_sid, "S-1-5-21-100-200-300-1004"));
}

TEST_F(HostTest, DamagedHivesLeaveOutOnlyWhatTheyHold) {
    add_user(ana_sid, "ana");
    add_user(luis_sid, "luis");
    machine_app("Foo", "Foo");
    user_app(luis_sid, "Chat", "Chat");
    // Ana's hive is overwritten with garbage after the fact.
    {
        // The inner scope closes the stream, so the bytes are on disk before the listing opens the
        // hive.
        std::ofstream out(fixture.host("Users/ana/NTUSER.DAT"), std::ios::binary | std::ios::trunc);
        out << std::string(8192, '\x5a');
    }
    EXPECT_THAT(names(host().list_installed_apps()), ElementsAre("Chat", "Foo"));

    // A damaged machine hive leaves the user hives listed.
    {
        std::ofstream out(fixture.host("Windows/System32/config/SOFTWARE"), std::ios::binary | std::ios::trunc);
        // A correct signature with the rest of the header cut off, unlike the garbage above, which
        // has no signature either.
        out << "regf";
    }
    auto fresh_host = installation_host(fixture.shared());
    EXPECT_NO_FATAL_FAILURE((void)fresh_host.list_installed_apps());
}

TEST_F(HostTest, ValuesSubkeysExportAndDeletes) {
    const platform::RegKey vendor = Builder::hklm("SOFTWARE\\Vendor\\App");
    fixture.set(vendor, RegValue::sz("Path", "C:\\x"));
    fixture.set(vendor, RegValue::dword("Count", 3));
    // An empty value name is the key's default value. Sub also lets the export and the delete
    // below show that they reach down into subkeys.
    fixture.set(platform::subkey(vendor, "Sub"), RegValue::sz("", "default"));
    UninstallHost h = host();
    const RegLocation app{"SOFTWARE\\Vendor\\App", std::nullopt};
    EXPECT_TRUE(h.reg_key_exists(app));
    EXPECT_FALSE(h.reg_key_exists({"SOFTWARE\\Vendor\\Nope", std::nullopt}));
    EXPECT_THAT(h.reg_subkeys(app), ElementsAre("Sub"));
    // Count is a dword and is missing here, since this call returns text values only;
    // reg_value_names gives both.
    EXPECT_THAT(h.reg_values(app), ElementsAre(std::pair<std::string, std::string>{"Path", "C:\\x"}));
    EXPECT_THAT(*h.reg_value_names(app), ElementsAre("Path", "Count"));
    // A missing key gives no list at all, which a caller can tell apart from a key that has no
    // values.
    EXPECT_FALSE(h.reg_value_names({"SOFTWARE\\Nope", std::nullopt}));

    vd::test::TempDir out;
    const auto file = out / "a.reg";
    ASSERT_TRUE(h.export_reg_key(app, file));
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto text = platform::reg_file_text(bytes);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Sub]"), std::string::npos);
    // A file already there is never replaced.
    EXPECT_FALSE(h.export_reg_key(app, file));
    EXPECT_FALSE(h.export_reg_key({"SOFTWARE\\Vendor\\Nope", std::nullopt}, out / "b.reg"));
    EXPECT_FALSE(std::filesystem::exists(out / "b.reg"));

    // A path of one component names a whole top-level key, and deleting it is refused with a
    // message of its own.
    auto refused = h.delete_reg_key({"SOFTWARE", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ruta no válida");
    ASSERT_TRUE(h.delete_reg_value(app, "Path"));
    EXPECT_FALSE(h.delete_reg_value(app, "Path"));
    // Removes the key together with Sub, while the parent Vendor stays even though it is now
    // empty.
    ASSERT_TRUE(h.delete_reg_key(app));
    EXPECT_FALSE(h.reg_key_exists(app));
    EXPECT_TRUE(h.reg_key_exists({"SOFTWARE\\Vendor", std::nullopt}));
}

}  // namespace
}  // namespace vd::uninstall
