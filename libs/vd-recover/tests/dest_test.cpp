// Destination rules and collision-free names, on real folders mapped as
// drives D: and E:.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk_tools.hpp"
#include "ntfs_mount.hpp"
#include "vd/recover/dest.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

namespace fs = std::filesystem;

// Exercises the rules that accept or refuse a destination folder, the cleaning of file names, and
// the calls that create files and folders without overwriting. A fixture builds a small tree in a
// temporary directory, so a test can hand a Windows-style path to check_destination and pass the
// directory handle and canonical path of the result on to unique_file_path or unique_folder_path.
// The last test swaps the plain folders for a mounted NTFS image, so that one volume appears under
// two letters. Refusals are compared by their full Spanish text, so a change of wording has to be
// made here too.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.append(piece);
    return s;
}

TEST(SanitizeFileName, GivesANameWindowsAccepts) {
    struct Case {
        std::string name, expected;
    };
    // A name of 150 characters passes whole, while one of 154 (150 é plus .txt) is cut: the stem
    // keeps 140 characters and the short extension is put back. An extension of 20 characters is
    // dropped instead. Device names match in either case and by the part before the first dot, so
    // com9.tar.gz gets an underscore but COM10.txt and console.txt do not. A name that trims down
    // to nothing, like " ..", becomes archivo.
    const Case cases[] = {
        {"informe.txt", "informe.txt"},
        {"informe.", "informe"},
        {" ..", "archivo"},
        {"", "archivo"},
        {"  .oculto. ", "oculto"},
        {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\tfin\x7f", "tab_fin_"},
        {"c1\xC2\x85", "c1_"},  // U+0085, a C1 control
        {"AUX.log", "_AUX.log"},
        {"con.txt", "_con.txt"},
        {"nul", "_nul"},
        {"LPT1", "_LPT1"},
        {"com9.tar.gz", "_com9.tar.gz"},
        {"COM10.txt", "COM10.txt"},
        {"console.txt", "console.txt"},
        {"año ñ.jpg", "año ñ.jpg"},
        {repeat("a", 150), repeat("a", 150)},
        {repeat("a", 195) + ".docx", repeat("a", 140) + ".docx"},
        {repeat("b", 180) + "." + repeat("x", 20), repeat("b", 140)},
        {repeat("ñ", 160), repeat("ñ", 140)},  // characters, not bytes
        {repeat("é", 150) + ".txt", repeat("é", 140) + ".txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.expected) << c.name;
}

// The tree is built again for each test, so the files one test creates cannot shift the numbered
// names that another expects.
class DestinationFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // The system names appear both at the root of D: and below Datos, because the same name is
        // refused in one place and accepted in the other. create_directories also makes the
        // parents, which is how Datos itself comes to exist.
        for (const char* folder : {"d/Datos/Program Files", "d/Program Files/Nueva", "d/Windows", "d/Datos/Windows",
                                   "d/otra", "e/Rescate", "d/$Recycle.Bin", "d/WINDOWS.", "d/Program Files /Nueva"})
            fs::create_directories(root_.path() / folder);
        test::write_file(root_.path() / "d/archivo.txt", "x");
        // The link points at an ordinary folder, so D:\enlace can only be refused for being a link
        // and not for a missing target.
        fs::create_directory_symlink(root_.path() / "d/otra", root_.path() / "d/enlace");
        // F: stays unmapped on purpose, so a path on it must be reported as a folder that does not
        // exist.
        drives_ = *platform::DriveMap::from_list(
            {{'D', (root_.path() / "d").string()}, {'E', (root_.path() / "e").string()}});
    }
    vd::test::TempDir root_;
    platform::DriveMap drives_;
};

TEST_F(DestinationFolders, RefusesWhatItMustAndAcceptsTheRest) {
    // The message names E: in upper case even for the rows that write the path as e: or the
    // scanned letter as 'e'.
    const std::string same_drive =
        "la unidad E: es el origen: guardar ahí puede sobrescribir lo que quieres recuperar. Elige otra unidad (o un "
        "USB)";
    // The scanned letter is the drive the lost files come from, or nullopt when no letter applies.
    // With allow set, that same drive is accepted as a destination.
    struct Case {
        std::string dest;
        std::optional<char> scanned;
        bool allow;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"", std::nullopt, false, "elige una carpeta de destino con ruta completa"},
        {"Datos", std::nullopt, false, "elige una carpeta de destino con ruta completa"},
        {"\\\\servidor\\compartido", std::nullopt, false, "elige una carpeta de destino con ruta completa"},
        {"D:\\nada", std::nullopt, false, "la carpeta de destino no existe"},
        {"F:\\", std::nullopt, false, "la carpeta de destino no existe"},
        {"D:\\archivo.txt", std::nullopt, false, "el destino debe ser una carpeta normal"},
        {"D:\\enlace", std::nullopt, false, "el destino debe ser una carpeta normal"},
        {"D:\\Program Files\\Nueva", std::nullopt, false, "no se puede guardar dentro de carpetas del sistema"},
        {"d:\\WINDOWS", std::nullopt, false, "no se puede guardar dentro de carpetas del sistema"},
        {"D:\\$Recycle.Bin", std::nullopt, false, "no se puede guardar dentro de carpetas del sistema"},
        {"\\\\?\\D:\\\\Program Files\\Nueva", std::nullopt, false, "no se puede guardar dentro de carpetas del sistema"},
        {"D:/./Datos/../WINDOWS", std::nullopt, false, "no se puede guardar dentro de carpetas del sistema"},
        // A host folder whose name ends in a dot or a space is a folder of its own.
        {"D:\\WINDOWS.", std::nullopt, false, ""},
        {"D:\\Program Files \\Nueva", std::nullopt, false, ""},
        {"D:\\Datos\\Program Files", std::nullopt, false, ""},
        {"D:\\Datos\\Windows", 'E', false, ""},
        {"D:\\datos", std::nullopt, false, ""},  // found without regard to case
        {"e:\\Rescate", 'E', false, same_drive},
        {"E:\\Rescate", 'e', false, same_drive},
        {"E:\\Rescate", 'E', true, ""},
        {"E:\\Rescate", std::nullopt, false, ""},
        {"E:\\", 'D', false, ""},
    };
    for (const Case& c : cases) {
        // The device map is empty here, so the same-drive refusals must come out without any
        // volume information from it.
        auto dest = check_destination(drives_, platform::DeviceMap{}, c.dest, c.scanned, c.allow);
        if (c.refusal.empty()) {
            EXPECT_TRUE(dest) << c.dest << ": " << (dest ? "" : dest.error().text);
        } else {
            // Ends the test on an unexpected acceptance, so that error() is not read from a result
            // that holds a folder.
            ASSERT_FALSE(dest) << c.dest;
            EXPECT_EQ(dest.error(), RecoverError::bad_destination(c.refusal)) << c.dest;
        }
    }
    // Walks both drives to show that no file with this prefix stays behind after the checks,
    // whether they refused or accepted. rfind with position 0 can match only at the start of a
    // name, so npos means that the name does not begin with it.
    for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".veldrin-prueba-", 0), std::string::npos) << entry.path();
}

TEST_F(DestinationFolders, TheCanonicalPathIsTheExtendedForm) {
    auto dest = check_destination(drives_, platform::DeviceMap{}, "D:/Datos/./Windows/../Program Files", std::nullopt, false);
    ASSERT_TRUE(dest);
    EXPECT_EQ(dest->path, "\\\\?\\D:\\Datos\\Program Files");
}

TEST_F(DestinationFolders, NamesNeverOverwriteAndCountUp) {
    auto dest = check_destination(drives_, platform::DeviceMap{}, "E:\\Rescate", std::nullopt, false);
    ASSERT_TRUE(dest);
    const fs::path host = root_.path() / "e/Rescate";
    test::write_file(host / "a.txt", "primero");
    test::write_file(host / "a (1).txt", "segundo");
    struct Case {
        std::string name, created;
    };
    // The order of the rows matters, since each call creates its file and leaves it there. With
    // a.txt and a (1).txt already on disk, the first row gets (2) and the second (3). The cleaned
    // name is the one that collides: "informe." takes informe, so the next row has to count up.
    // The number goes before the last extension only, as in x.tar (1).gz.
    const Case cases[] = {
        {"a.txt", "a (2).txt"},
        {"a.txt", "a (3).txt"},
        {"informe.", "informe"},
        {"informe", "informe (1)"},
        {".bashrc", "bashrc"},
        {"AUX.log", "_AUX.log"},
        {"x.tar.gz", "x.tar.gz"},
        {"x.tar.gz", "x.tar (1).gz"},
    };
    for (const Case& c : cases) {
        auto file = unique_file_path(dest->dir.get(), dest->path, c.name);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(file->name, c.created);
        EXPECT_EQ(file->path, dest->path + "\\" + c.created);
        EXPECT_TRUE(fs::exists(host / c.created));
    }
    // The planted files must still hold their own text, which shows that a taken name was left
    // alone and not truncated.
    EXPECT_EQ(test::read_file(host / "a.txt"), "primero");
    EXPECT_EQ(test::read_file(host / "a (1).txt"), "segundo");

    // A link planted under the name is never followed.
    fs::create_symlink(root_.path() / "d/archivo.txt", host / "trampa.txt");
    // The link itself occupies the name, so the count moves on to (1), and the file it points at
    // must keep its single x.
    auto file = unique_file_path(dest->dir.get(), dest->path, "trampa.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "trampa (1).txt");
    EXPECT_EQ(test::read_file(root_.path() / "d/archivo.txt"), "x");

    discard_created_file(dest->dir.get(), *file);
    EXPECT_FALSE(fs::exists(host / "trampa (1).txt"));
}

TEST_F(DestinationFolders, FoldersCountUpToo) {
    // The root of a drive is a valid destination too. Datos already exists there, so the first
    // turn of the loop creates Datos (1), and the second finds that one taken as well.
    auto dest = check_destination(drives_, platform::DeviceMap{}, "D:\\", std::nullopt, false);
    ASSERT_TRUE(dest);
    for (const char* expected : {"Datos (1)", "Datos (2)"}) {
        auto folder = unique_folder_path(dest->dir.get(), dest->path, "Datos");
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->name, expected);
        EXPECT_TRUE(fs::is_directory(root_.path() / "d" / expected));
    }
}

// A real NTFS volume mounted as E: and one of its folders mapped again as F:
// is one volume under two letters: restoring to F: overwrites what E: lost.
TEST(ScannedVolume, IsRecognisedUnderAnyLetter) {
    VD_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "umount");
    vd::test::TempDir dir;
    const fs::path image = dir.path() / "e.img";
    const fs::path mnt = dir.path() / "mnt";
    test::make_sparse(image, 8ull << 20);
    // -F is needed because the target is a regular file and not a block device. -f skips zeroing
    // the clusters, which a fresh sparse file does not need.
    ASSERT_EQ(test::run_tool({"mkntfs", "-F", "-q", "-f", image.string()}).exit_code, 0);
    // Locals are destroyed in reverse order, so the mount goes before the temporary folder that
    // holds its image and its mount point.
    test::NtfsMount mount(image, mnt);
    // Having the tools installed does not mean that FUSE is usable, as in many containers, so a
    // failed mount skips the test instead of failing it.
    if (!mount.mounted()) GTEST_SKIP() << "no se puede montar con ntfs-3g (hace falta FUSE)";
    // Made through the mount, so that it lies on the NTFS volume. Created before mounting, it
    // would be a host folder hidden beneath the mount point.
    fs::create_directories(mnt / "Carpeta");
    fs::create_directories(dir.path() / "d/Rescate");
    auto drives = platform::DriveMap::from_list(
        {{'D', (dir.path() / "d").string()}, {'E', mnt.string()}, {'F', (mnt / "Carpeta").string()}});
    ASSERT_TRUE(drives);
    // As the service finds them: from the mounts behind the drives, and with
    // the image named for the scanned letter only.
    const platform::DeviceMap derived = platform::DeviceMap::derive(*drives, test::read_file("/proc/self/mountinfo"));
    // F: is a folder inside the mount, so it must resolve to a volume. Without one, the F: cases
    // below would prove nothing about two letters sharing a volume.
    ASSERT_NE(derived.volume('F'), nullptr);
    platform::DeviceMap named = derived;
    // E: now names the image file while F: keeps the entry derived from the mount, and the two
    // must still be recognised as one volume.
    named.override_with(*platform::DeviceMap::parse("E=" + image.string()));

    const std::string same_e =
        "la unidad E: es el origen: guardar ahí puede sobrescribir lo que quieres recuperar. Elige otra unidad (o un "
        "USB)";
    struct Case {
        std::string dest;
        char scanned;
        bool allow;
        std::string refusal;  // empty: accepted
    };
    // The refusal names E:, the scanned letter, even when the destination was written as F:. The
    // last row shows that F: is fine when another drive is scanned.
    const Case cases[] = {
        {"F:\\", 'E', false, same_e},
        {"\\\\?\\f:\\", 'E', false, same_e},
        {"E:\\Carpeta", 'E', false, same_e},
        {"F:\\", 'E', true, ""},
        {"D:\\Rescate", 'E', false, ""},
        {"F:\\", 'D', false, ""},
    };
    // The cast gives both pointers one type, which the braced list needs: derived is const and
    // named is not.
    for (const platform::DeviceMap* devices : {&derived, static_cast<const platform::DeviceMap*>(&named)}) {
        for (const Case& c : cases) {
            auto dest = check_destination(*drives, *devices, c.dest, c.scanned, c.allow);
            if (c.refusal.empty()) {
                EXPECT_TRUE(dest) << c.dest << ": " << (dest ? "" : dest.error().text);
            } else {
                ASSERT_FALSE(dest) << c.dest;
                EXPECT_EQ(dest.error(), RecoverError::bad_destination(c.refusal)) << c.dest;
            }
        }
    }
}

}  // namespace
}  // namespace vd::recover
