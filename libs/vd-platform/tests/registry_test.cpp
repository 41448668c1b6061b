/*
 * Exercises the hive-backed registry on real hive files, from creating an empty hive to refusing a
 * damaged one. InstallationBuilder lays out a Windows folder for each test and hands out a
 * registry over it; tests read back through the same registry, through a second one made on the
 * same drives, or with hivexget, depending on whether memory or the file is in question. Paths
 * under HKLM lead to the files in the config folder, and those under HKU to the profiles of the
 * users added. Errors are checked by code, since not_found, invalid_path and bad_hive mean
 * different things to a caller.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "vd/platform/hive_builder.hpp"
#include "vd/test/error_matchers.hpp"
#include "vd/test/installation.hpp"

namespace vd::platform {
namespace {

using Fixture = vd::test::InstallationBuilder;
using ::testing::ElementsAre;

// A file that cannot be opened gives an empty vector and no error, so a caller that depends on the
// content has to check for that.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes past the registry object, which is how tests put a damaged hive in place. The old content
// is dropped first, so a shorter image leaves no tail of the longer one.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(HiveBuilder, EmptyHiveOpensAndTakesWrites) {
    Fixture inst;
    auto& reg = inst.registry();
    auto keys = reg.subkeys(Fixture::hklm("SOFTWARE"));
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_TRUE(keys->empty());
    inst.set(Fixture::hklm("SOFTWARE\\Veldrin"), RegValue::sz("Probe", "hola"));
    const std::string name = "Probe";
    // hivexget reads the file on its own, so this shows both that the write reached the disk and
    // that the built hive is well formed enough for another reader.
    EXPECT_EQ(vd::test::hivexget(inst.config_dir() + "/SOFTWARE", "Veldrin", &name), "hola\n");
}

TEST(HiveBuilder, WriteNeverReplacesAFile) {
    Fixture inst;
    auto again = write_empty_hive(inst.config_dir() + "/SOFTWARE");
    ASSERT_FALSE(again);
    // Error 17 is EEXIST on Linux: the hive must be created only where no file stands, or an
    // existing one would be wiped.
    EXPECT_THAT(again.error().message, ::testing::HasSubstr("os error 17"));
}

TEST(Registry, TypedValuesRoundTripAndShowInHivexget) {
    Fixture inst;
    auto& reg = inst.registry();
    const RegKey key = Fixture::hklm("SOFTWARE\\Veldrin\\Tipos");
    const std::vector<std::string> multi{"uno", "dos"};
    const std::vector<RegValue> values{
        RegValue::sz("Texto", "Configuración"),
        RegValue::expand_sz("Ruta", "%SystemRoot%\\x"),
        RegValue::multi_sz("Lista", multi),
        RegValue::dword("Numero", 0x2a),
        RegValue::qword("Grande", 0x1122334455667788ull),
        RegValue::binary("Datos", {3, 0, 0, 0, 1, 2}),
        RegValue::sz("", "predeterminado"),
    };
    for (const RegValue& v : values) inst.set(key, v);

    auto back = reg.values(key);
    ASSERT_TRUE(back) << back.error().message;
    // The values must come back in the order they were set, as well as with the same names, types
    // and bytes.
    EXPECT_EQ(*back, values);
    EXPECT_EQ(*back->at(0).text(), "Configuración");
    // text() joins the strings of a list with line breaks, while strings() keeps them apart.
    EXPECT_EQ(*back->at(2).text(), "uno\ndos");
    EXPECT_THAT(*back->at(2).strings(), ElementsAre("uno", "dos"));
    EXPECT_EQ(*back->at(3).dword_value(), 0x2au);
    EXPECT_EQ(*back->at(4).qword_value(), 0x1122334455667788ull);

    const std::string listing = vd::test::hivexget(inst.config_dir() + "/SOFTWARE", "Veldrin\\Tipos");
    EXPECT_THAT(listing, ::testing::HasSubstr("\"Numero\"=dword:0000002a"));
    // The listing gives binary data with its type number, hex(3), where the .reg export writes
    // plain hex.
    EXPECT_THAT(listing, ::testing::HasSubstr("\"Datos\"=hex(3):03,00,00,00,01,02"));
    EXPECT_THAT(listing, ::testing::HasSubstr("\"Texto\"=\"Configuración\""));
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
    Fixture inst;
    auto& reg = inst.registry();
    inst.set(Fixture::hklm("SOFTWARE\\Configuración\\Sub"), RegValue::dword("Ñandú", 1));

    // Key path and value name are both asked for in another case, accented letters included, and
    // the answer carries the stored spelling.
    auto v = reg.value(Fixture::hklm("software\\CONFIGURACIÓN\\sub"), "ñANDÚ");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->name, "Ñandú");

    // Replacing through a differently cased name keeps one value, named as before.
    inst.set(Fixture::hklm("SOFTWARE\\configuración\\SUB"), RegValue::dword("ÑANDÚ", 2));
    auto all = reg.values(Fixture::hklm("SOFTWARE\\Configuración\\Sub"));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->at(0).name, "Ñandú");
    EXPECT_EQ(*all->at(0).dword_value(), 2u);
    // Writing through the other spelling must not have added a second key beside the first.
    EXPECT_THAT(*reg.subkeys(Fixture::hklm("SOFTWARE")), ElementsAre("Configuración"));

    // Beyond Latin-1 too, as Windows compares names (vd::same_windows_name).
    inst.set(Fixture::hklm("SOFTWARE\\ΟΔΟΣ"), RegValue::sz("Işık", "x"));
    auto greek = reg.value(Fixture::hklm("SOFTWARE\\οδος"), "IŞIK");
    ASSERT_TRUE(greek) << greek.error().message;
    EXPECT_EQ(greek->name, "Işık");
    EXPECT_FALSE(reg.value(Fixture::hklm("SOFTWARE\\ΟΔΟΣ"), "\xC4\xB0ŞIK"));

    // Names outside Latin-1 are stored as UTF-16 and come back the same.
    std::string long_name;
    // A limit counted in UTF-8 bytes would refuse this name; the length that matters is 200 UTF-16
    // units, which is under the 255 a key name may have.
    for (int i = 0; i < 200; ++i) long_name += "ñ";  // 200 units, 400 bytes
    inst.set(Fixture::hklm("SOFTWARE\\日本語\\" + long_name), RegValue::sz("名前 😀", "値"));
    auto cjk = reg.value(Fixture::hklm("SOFTWARE\\日本語\\" + long_name), "名前 😀");
    ASSERT_TRUE(cjk) << cjk.error().message;
    EXPECT_EQ(cjk->name, "名前 😀");
    EXPECT_EQ(*cjk->text(), "値");
}

TEST(Registry, SubkeyValuesAnswerAsValueDoesForEachSubkey) {
    Fixture inst;
    auto& reg = inst.registry();
    const RegKey list = Fixture::hklm("SOFTWARE\\Lista");
    // The four subkeys cover the cases: names spelt as usual, the same names in another case and
    // with another type, only an unrelated value, and no values at all.
    inst.set(subkey(list, "Uno"), RegValue::sz("DisplayName", "Primera"));
    inst.set(subkey(list, "Uno"), RegValue::dword("Tamaño", 7));
    inst.set(subkey(list, "Ñandú"), RegValue::sz("displayname", "Segunda"));
    inst.set(subkey(list, "Ñandú"), RegValue::sz("TAMAÑO", "texto"));
    inst.set(subkey(list, "ΟΔΟΣ"), RegValue::sz("Otro", "x"));
    ASSERT_TRUE(reg.create_key(subkey(list, "Vacía")));

    // Spelt unlike the stored names on purpose; the last one exists in none of the subkeys.
    const std::string_view names[] = {"DISPLAYNAME", "tamaño", "Falta"};
    auto got = reg.subkey_values(list, names);
    ASSERT_TRUE(got) << got.error().message;
    // The second value is compared by its name, because it is a number in one subkey and text in
    // another.
    struct Want {
        const char* key;
        std::optional<std::string> display;
        std::optional<std::string> size_name;
    };
    const Want want[] = {
        {"Uno", "Primera", "Tamaño"},
        {"Ñandú", "Segunda", "TAMAÑO"},
        {"ΟΔΟΣ", std::nullopt, std::nullopt},
        {"Vacía", std::nullopt, std::nullopt},
    };
    // Subkeys come in stored order, the hive's own, as subkeys() gives them.
    const auto order = *reg.subkeys(list);
    ASSERT_EQ(got->size(), order.size());
    ASSERT_EQ(got->size(), std::size(want));
    for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ(got->at(i).name, order[i]);
    for (const Want& w : want) {
        // Looked up by name because the hive's order is not the order of the table above.
        const auto e = std::find_if(got->begin(), got->end(), [&](const auto& x) { return x.name == w.key; });
        ASSERT_NE(e, got->end()) << w.key;
        // Each entry has one slot for each name asked, in the same order, and a slot stays empty
        // where the subkey lacks that value.
        ASSERT_EQ(e->values.size(), std::size(names)) << w.key;
        EXPECT_EQ(e->values[0] ? e->values[0]->text() : std::nullopt, w.display) << w.key;
        EXPECT_EQ(e->values[1] ? std::optional(e->values[1]->name) : std::nullopt, w.size_name) << w.key;
        EXPECT_FALSE(e->values[2]) << w.key;
    }
    // The hive's one look-up agrees with value() asked for each subkey and name.
    auto composed = reg.Registry::subkey_values(list, names);
    ASSERT_TRUE(composed);
    ASSERT_EQ(composed->size(), got->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ(composed->at(i).name, got->at(i).name);
        EXPECT_EQ(composed->at(i).values, got->at(i).values) << got->at(i).name;
    }

    // A missing value only leaves a slot empty, but a missing parent key is an error.
    EXPECT_THAT(reg.subkey_values(subkey(list, "Nada"), names), vd::test::IsError(vd::ErrorCode::not_found));
    EXPECT_THAT(reg.subkey_values(Fixture::hklm("SOFTWARE\\\\X"), names), vd::test::IsError(vd::ErrorCode::invalid_path));
    // The empty path is the root, whose subkeys are the hives themselves; they get a slot for each
    // name too.
    auto hives = reg.subkey_values(Fixture::hklm(""), names);
    ASSERT_TRUE(hives);
    ASSERT_FALSE(hives->empty());
    for (const auto& h : *hives) EXPECT_EQ(h.values.size(), std::size(names));
}

TEST(Registry, DeleteValueAndTree) {
    Fixture inst;
    auto& reg = inst.registry();
    const RegKey app = Fixture::hklm("SOFTWARE\\App");
    // Setting a value under A\B creates A on the way, which the tree deletion below relies on.
    inst.set(subkey(app, "A\\B"), RegValue::sz("x", "1"));
    inst.set(app, RegValue::sz("Keep", "k"));
    inst.set(app, RegValue::sz("Drop", "d"));

    ASSERT_TRUE(reg.delete_value(app, "drop"));
    // The second deletion reports not_found, so a caller can tell that nothing was removed.
    EXPECT_THAT(reg.delete_value(app, "drop"), vd::test::IsError(vd::ErrorCode::not_found));
    EXPECT_EQ(reg.values(app)->size(), 1u);

    // Deleting A takes B with it, and the different case of the name makes no difference.
    ASSERT_TRUE(reg.delete_tree(subkey(app, "a")));
    EXPECT_FALSE(*reg.key_exists(subkey(app, "A\\B")));
    EXPECT_TRUE(reg.subkeys(app)->empty());
    // SOFTWARE is the root of a hive and not a key inside one, so the path itself is refused. A
    // key that merely does not exist gives not_found instead.
    EXPECT_THAT(reg.delete_tree(Fixture::hklm("SOFTWARE")), vd::test::IsError(vd::ErrorCode::invalid_path));
    EXPECT_THAT(reg.delete_tree(subkey(app, "Nope")), vd::test::IsError(vd::ErrorCode::not_found));
}

TEST(Registry, MalformedPathsAreRefused) {
    Fixture inst;
    auto& reg = inst.registry();
    // Empty parts are refused wherever they stand: doubled, at the end or at the start.
    // parse_reg_key is more lenient and drops a trailing backslash before a path gets this far.
    for (const char* path : {"SOFTWARE\\\\App", "SOFTWARE\\", "\\SOFTWARE"}) {
        auto r = reg.values(Fixture::hklm(path));
        ASSERT_FALSE(r) << path;
        EXPECT_THAT(r, vd::test::IsError(vd::ErrorCode::invalid_path)) << path;
    }
    // This path is well formed, but no hive answers to HARDWARE, so the error differs from those
    // above.
    EXPECT_THAT(reg.values(Fixture::hklm("HARDWARE\\X")), vd::test::IsError(vd::ErrorCode::not_found));
    // One character more than the 255 that the Windows registry allows in a key name.
    const std::string long_name(256, 'a');
    EXPECT_THAT(reg.create_key(Fixture::hklm("SOFTWARE\\" + long_name)), vd::test::IsError(vd::ErrorCode::invalid_path));
}

TEST(Registry, ParseAndFormatKeyPaths) {
    struct Case {
        const char* text;
        bool ok;
        RegRoot root;
        const char* path;
    };
    // Root names are accepted short or long and in either case. HKCU is refused, and the root and
    // path given for the refused rows are only fillers that the loop never reads.
    const Case cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\App", true, RegRoot::local_machine, "SOFTWARE\\App"},
        {"hklm\\SYSTEM\\", true, RegRoot::local_machine, "SYSTEM"},
        {"HKU\\S-1-5-21-1", true, RegRoot::users, "S-1-5-21-1"},
        {"HKEY_USERS", true, RegRoot::users, ""},
        {"HKCU\\Software", false, RegRoot::users, ""},
        {"", false, RegRoot::users, ""},
    };
    for (const Case& c : cases) {
        auto k = parse_reg_key(c.text);
        ASSERT_EQ(k.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(k->root, c.root) << c.text;
        EXPECT_EQ(k->path, c.path) << c.text;
    }
    // Short root names are understood on input, but the long form is what gets written.
    EXPECT_EQ(format_reg_key({RegRoot::users, "S-1\\Software"}), "HKEY_USERS\\S-1\\Software");
}

TEST(Registry, CurrentControlSetFollowsSelect) {
    Fixture inst;
    auto& reg = inst.registry();
    // The same value holds different data in each set, so the answer shows which set was used.
    inst.set(Fixture::hklm("SYSTEM\\ControlSet001\\Control"), RegValue::sz("Which", "uno"));
    inst.set(Fixture::hklm("SYSTEM\\ControlSet002\\Control"), RegValue::sz("Which", "dos"));
    const RegKey current = Fixture::hklm("SYSTEM\\CurrentControlSet\\Control");

    // Without the Select key there is no set to follow, and the registry must not fall back to the
    // first one.
    EXPECT_THAT(reg.value(current, "Which"), vd::test::IsError(vd::ErrorCode::not_found));  // no Select yet
    // Current = 2 sends CurrentControlSet to ControlSet002; the number picks the suffix.
    inst.set(Fixture::hklm("SYSTEM\\Select"), RegValue::dword("Current", 2));
    EXPECT_EQ(*reg.value(current, "Which")->text(), "dos");
    // Writes take the same route as reads, so the value has to turn up under the real set's name.
    inst.set(current, RegValue::sz("Written", "s"));
    EXPECT_TRUE(reg.value(Fixture::hklm("SYSTEM\\ControlSet002\\Control"), "Written"));
    // The same registry object must notice the change, so the choice cannot be settled once and
    // kept.
    inst.set(Fixture::hklm("SYSTEM\\Select"), RegValue::dword("Current", 1));
    EXPECT_EQ(*reg.value(current, "Which")->text(), "uno");
}

TEST(Registry, UserHivesComeFromTheProfileList) {
    Fixture inst;
    auto& reg = inst.registry();
    // The two flags ask for the user's hive file and for the separate classes hive.
    inst.add_user("S-1-5-21-100-1001", "ana", true, true);
    inst.add_user("S-1-5-21-100-1002", "luis", false);  // listed, no hive file: not loaded
    inst.add_user("S-1-5-18", "systemprofile", true);

    auto users = reg.users();
    ASSERT_TRUE(users) << users.error().message;
    // Subkeys are kept sorted, as Windows keeps them.
    ASSERT_EQ(users->size(), 2u);
    EXPECT_EQ(users->at(1).sid, "S-1-5-21-100-1001");
    EXPECT_EQ(users->at(1).profile_path, "C:\\Users\\ana");
    EXPECT_TRUE(users->at(1).classes_loaded);
    EXPECT_FALSE(users->at(0).classes_loaded);
    // A classes hive appears as a key of its own beside the user's, named with the suffix
    // _Classes.
    EXPECT_THAT(*reg.subkeys(Fixture::hku("")),
                ElementsAre("S-1-5-18", "S-1-5-21-100-1001", "S-1-5-21-100-1001_Classes"));

    // File and folder names on the host may differ in case from Windows' own.
    std::filesystem::rename(inst.host("Users/ana/NTUSER.DAT"), inst.host("Users/ana/ntuser.dat"));
    // The write happens while the file has its lower-case name. It is renamed back afterwards
    // because hivexget is given the exact host path.
    inst.set(Fixture::hku("S-1-5-21-100-1001\\Software\\App"), RegValue::sz("v", "ana"));
    std::filesystem::rename(inst.host("Users/ana/ntuser.dat"), inst.host("Users/ana/NTUSER.DAT"));
    inst.set(Fixture::hku("S-1-5-21-100-1001_Classes\\CLSID"), RegValue::sz("v", "clases"));
    const std::string v = "v";
    EXPECT_EQ(vd::test::hivexget(inst.host("Users/ana/NTUSER.DAT"), "Software\\App", &v), "ana\n");
    // KeyCreate::create may add missing keys inside a hive, but it does not make up a hive for a
    // user who has none.
    EXPECT_THAT(reg.set_value(Fixture::hku("S-1-5-21-100-1002\\Software"), RegValue::sz("v", "x"),
                              KeyCreate::create),
                vd::test::IsError(vd::ErrorCode::not_found));
}

TEST(Registry, WritesAreCommittedAndSeenByANewReader) {
    Fixture inst;
    const std::string file = inst.config_dir() + "/SOFTWARE";
    // 0640 is unlike the usual default of 0644, so a commit that swaps in a new file without
    // carrying the mode over would be noticed.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    inst.set(Fixture::hklm("SOFTWARE\\App"), RegValue::dword("n", 7));

    // A second registry shares no memory with the first, so what it finds can only come from the
    // file.
    auto fresh = make_hive_registry(inst.drives());
    EXPECT_EQ(*fresh->value(Fixture::hklm("SOFTWARE\\App"), "n")->dword_value(), 7u);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary sibling is left behind.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(inst.config_dir())) ++entries, (void)e;
    // The two entries are the SOFTWARE and SYSTEM hives the fixture starts with.
    EXPECT_EQ(entries, 2u);

    // A change made by someone else is picked up.
    ASSERT_TRUE(fresh->set_value(Fixture::hklm("SOFTWARE\\App"), RegValue::dword("n", 8)));
    // The first registry has already handled this hive, so it must see that the file changed and
    // not answer 7 from memory.
    EXPECT_EQ(*inst.registry().value(Fixture::hklm("SOFTWARE\\App"), "n")->dword_value(), 8u);
}

TEST(Registry, ConcurrentWritersToOneHiveLoseNothing) {
    Fixture inst;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Each write changes the whole hive file, so two writers starting from the same
                // old content would erase each other's value unless they take turns. Every name is
                // different, t0-0 to t3-9, so a lost write shows up as a missing value.
                auto s = inst.registry().set_value(Fixture::hklm("SOFTWARE\\App"),
                                                   RegValue::dword(fmt::format("t{}-{}", t, i), i), KeyCreate::create);
                EXPECT_TRUE(s);
            }
        });
    }
    for (auto& w : writers) w.join();
    // Counted through a new registry, so the 40 values, ten from each of four threads, are those
    // that reached the file.
    auto fresh = make_hive_registry(inst.drives());
    EXPECT_EQ(fresh->values(Fixture::hklm("SOFTWARE\\App"))->size(), 40u);
}

TEST(Registry, OversizedHivesAreRefused) {
    Fixture inst;
    HiveRegistryOptions options;
    // The header of a hive fills 4096 bytes by itself, so even an empty hive with its first bin is
    // over this limit.
    options.max_hive_bytes = 4096;
    auto small = make_hive_registry(inst.drives(), options);
    auto r = small->subkeys(Fixture::hklm("SOFTWARE"));
    ASSERT_FALSE(r);
    EXPECT_THAT(r, vd::test::IsError(vd::ErrorCode::bad_hive));
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("demasiado grande"));
}

TEST(Registry, ALinkInPlaceOfAHiveIsNotFollowed) {
    Fixture inst;
    const std::string file = inst.config_dir() + "/SYSTEM";
    const std::string elsewhere = inst.host("elsewhere.dat");
    // The link leads to a perfectly good hive, so being a link is the only reason left to refuse
    // it.
    std::filesystem::rename(file, elsewhere);
    std::filesystem::create_symlink(elsewhere, file);
    auto r = inst.registry().set_value(Fixture::hklm("SYSTEM\\Select"), RegValue::dword("Current", 1),
                                       KeyCreate::create);
    ASSERT_FALSE(r);
    EXPECT_THAT(r, vd::test::IsError(vd::ErrorCode::bad_hive));
    // The target must still be the empty image byte for byte; an error returned after writing
    // through the link would not be enough.
    EXPECT_EQ(read_file(elsewhere), empty_hive_image("ROOT"));
}

TEST(Registry, AHiveThatCrashesHivexWritersIsRefusedNotFatal) {
    // A damaged hive that hivex reads but whose writer crashes inside the
    // library (found by fuzzing).
    const char* source = std::getenv("VD_SOURCE_DIR");
    // The damaged sample is read from the source tree, so the test fails at once if the variable
    // is not set.
    ASSERT_NE(source, nullptr);
    const auto damaged = read_file(std::string(source) + "/fuzz/corpus/hive/damaged-delete");
    ASSERT_FALSE(damaged.empty());
    Fixture inst;
    write_file(inst.config_dir() + "/SOFTWARE", damaged);
    auto& reg = inst.registry();
    const auto key = Fixture::hklm("SOFTWARE\\Veldrin");
    (void)reg.set_value(Fixture::hklm("SOFTWARE\\Veldrin\\Fuzz"), RegValue::sz("v", "x"), KeyCreate::create);
    // The write above may succeed or fail, and its result is ignored. The copy is therefore taken
    // after it, as the state the refused deletion has to preserve.
    const auto before = read_file(inst.config_dir() + "/SOFTWARE");
    auto deleted = reg.delete_tree(key);
    ASSERT_FALSE(deleted);
    EXPECT_THAT(deleted, vd::test::IsError(vd::ErrorCode::bad_hive));
    EXPECT_EQ(read_file(inst.config_dir() + "/SOFTWARE"), before) << "a refused change leaves the file as it was";
    EXPECT_TRUE(reg.key_exists(key).value_or(false)) << "and the hive in memory too";
}

TEST(Registry, DamagedOrMissingHivesGiveErrors) {
    // A hive with nested keys, a long string and a binary value gives the damage below something
    // to hit. The bytes are read before the fixture goes out of scope.
    const std::vector<std::uint8_t> good = [] {
        Fixture inst;
        inst.set(Fixture::hklm("SOFTWARE\\A\\B\\C"), RegValue::sz("v", std::string(300, 'x')));
        inst.set(Fixture::hklm("SOFTWARE\\A"), RegValue::binary("b", std::vector<std::uint8_t>(64, 7)));
        return read_file(inst.config_dir() + "/SOFTWARE");
    }();
    struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>()> bytes;
    };
    // The first cut leaves 100 bytes of the 4096-byte header. The second, at 0x1400, keeps the
    // header and only 1024 bytes of the first bin, which starts at 0x1000. The checksum case
    // changes one byte in the header's checksum field and leaves the rest intact.
    const std::vector<Case> cases{
        {"empty", [] { return std::vector<std::uint8_t>{}; }},
        {"header only", [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 100); }},
        {"cut in the first bin", [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 0x1400); }},
        {"bad checksum", [&] { auto b = good; b[0x1FC] ^= 0xFF; return b; }},
        {"garbled bins", [&] {
             auto b = good;
             // A fixed seed gives the same garbage on every run, so a failure can be repeated.
             // From the first bin on, one byte in three is replaced; the multiplication wraps
             // around at 32 bits.
             std::uint32_t x = 12345;
             for (std::size_t i = 0x1000; i < b.size(); i += 3) {
                 x = x * 1103515245 + 12345;
                 b[i] = static_cast<std::uint8_t>(x >> 16);
             }
             return b;
         }},
        {"huge cell sizes", [&] {
             auto b = good;
             // Cells start at 0x1020, after the bin's own 32-byte header, with a little-endian
             // 32-bit size. Setting the fourth byte to 0x7F makes that size about two thousand
             // million, far beyond the file. The steps of 0x40 do not follow the real cells, so
             // some hits land in data.
             for (std::size_t i = 0x1020; i + 4 < b.size(); i += 0x40) b[i + 3] = 0x7F;
             return b;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture inst;
        write_file(inst.config_dir() + "/SOFTWARE", c.bytes());
        auto& reg = inst.registry();
        // Whatever the damage, each call answers; none crashes.
        auto v = reg.values(Fixture::hklm("SOFTWARE\\A\\B\\C"));
        auto s = reg.subkeys(Fixture::hklm("SOFTWARE\\A"));
        // The writes run after the reads and on the same hive, so the damage is met by the
        // changing code as well.
        auto w = reg.set_value(Fixture::hklm("SOFTWARE\\A"), RegValue::sz("n", "v"), KeyCreate::create);
        auto d = reg.delete_tree(Fixture::hklm("SOFTWARE\\A"));
        auto u = reg.users();
        // With those two kinds of damage part of the hive may still be readable, so no result is
        // demanded. The others must fail, and the message must name the hive by its Windows path,
        // not the host's.
        if (std::string(c.what) != "garbled bins" && std::string(c.what) != "huge cell sizes") {
            ASSERT_FALSE(v);
            EXPECT_THAT(v, vd::test::IsError(vd::ErrorCode::bad_hive));
            EXPECT_THAT(v.error().message, ::testing::HasSubstr("C:\\Windows\\System32\\config\\SOFTWARE"));
        }
        (void)s, (void)w, (void)d, (void)u;
    }

    Fixture inst;
    std::filesystem::remove(inst.config_dir() + "/SYSTEM");
    auto missing = inst.registry().value(Fixture::hklm("SYSTEM\\Select"), "Current");
    ASSERT_FALSE(missing);
    // An absent hive is not_found, unlike a damaged one, which is bad_hive.
    EXPECT_THAT(missing, vd::test::IsError(vd::ErrorCode::not_found));
    // The root lists only the hives whose files are there.
    EXPECT_THAT(*inst.registry().subkeys(Fixture::hklm("")), ElementsAre("SOFTWARE"));
}

}  // namespace
}  // namespace vd::platform
