// The Recycle Bin of a fixture drive: information files of both versions
// (cross-checked with rifiuti-vista), listing order and restore naming.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "disk_tools.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/recover/error.hpp"
#include "vd/recover/recycle_bin.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds a temporary drive C: with a Recycle Bin for two owners and a drive D: to restore into,
// then checks how information files are parsed, listed and restored. info_v1 and info_v2 make the
// bytes of a "$I" file, and add() stores them beside the "$R" data file with the same suffix; an
// item's id is the owner's folder, a slash and that suffix. SetUp maps both folders in drives_,
// which the tests pass to the functions under test. Times are given in Unix seconds and converted
// here to the 100-nanosecond units since 1601 that the files hold.
constexpr std::uint64_t filetime_of(std::int64_t unix_seconds) {
    return static_cast<std::uint64_t>(unix_seconds + 11'644'473'600) * 10'000'000;
}

// Appends at the end, least significant byte first, so the order of calls is the layout of the
// file.
void put64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Vista to 8.1: the path in a fixed field of 260 UTF-16 units.
Bytes info_v1(const std::string& path, std::uint64_t size, std::uint64_t filetime) {
    Bytes b;
    put64(b, 1);
    put64(b, size);
    put64(b, filetime);
    Bytes units = platform::utf8_to_utf16le(path);
    // Zero padding supplies the terminator and brings the file to 24 + 520 = 544 bytes. A path of
    // 260 units or more would be left without a terminator.
    units.resize(520, 0);
    b.insert(b.end(), units.begin(), units.end());
    return b;
}

// Windows 10 on: the unit count (terminator included), then the path.
Bytes info_v2(const std::string& path, std::uint64_t size, std::uint64_t filetime) {
    Bytes b;
    put64(b, 2);
    put64(b, size);
    put64(b, filetime);
    Bytes units = platform::utf8_to_utf16le(path);
    units.insert(units.end(), {0, 0});
    // The count is in UTF-16 units, not bytes: "C:\a" has four and its terminator makes five. It
    // sits at byte 24 and the path follows at 28.
    const auto count = static_cast<std::uint32_t>(units.size() / 2);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    b.insert(b.end(), units.begin(), units.end());
    return b;
}

void write_bytes(const fs::path& p, const Bytes& b) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next line runs.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ParseRecycleInfo, VersionsAndBadInput) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<RecycleInfo> expected;
    };
    Bytes v2_count0 = info_v2("C:\\a.txt", 1, 0);
    // Bytes 24 to 27 hold the unit count.
    std::fill(v2_count0.begin() + 24, v2_count0.begin() + 28, 0);
    Bytes v2_long = info_v2("C:\\a.txt", 1, 0);
    // Claims 200 units where the file has nine: eight characters and the terminator.
    v2_long[24] = 200;
    Bytes v3 = info_v1("C:\\a.txt", 1, 0);
    // The version is the first field; all the rest stays a valid version 1 file, so the refusal
    // can come from nothing else.
    v3[0] = 3;
    Bytes surrogate = info_v2("C:\\x", 1, 0);
    // The path's fourth unit, the "x" at 28 + 6, becomes D800. The expected path ends in U+FFFD,
    // so a bad unit is replaced and the file is still accepted.
    surrogate[28 + 6] = 0x00;
    surrogate[28 + 7] = 0xD8;  // a high surrogate with no low one after it
    // Damage to the structure gives no result, while an unusable time costs just the date: 0, ten
    // seconds before 1970 and one second past the start of 2100 all parse without one. The version
    // 1 case without a terminator is far shorter than 544 bytes and still reads; its odd last byte
    // is half a unit and is dropped, leaving "C:".
    const std::vector<Case> cases = {
        {"27 bytes", Bytes(27, 0), std::nullopt},
        {"version 3", v3, std::nullopt},
        {"version 2, count 0", v2_count0, std::nullopt},
        {"version 2, count past the end", v2_long, std::nullopt},
        {"version 1", info_v1("C:\\Users\\ana\\foto.jpg", 5, filetime_of(1'672'531'200)),
         RecycleInfo{5, 1'672'531'200, "C:\\Users\\ana\\foto.jpg"}},
        {"version 2", info_v2("C:\\Users\\ana\\nota ñ.txt", 77, filetime_of(1'700'000'000)),
         RecycleInfo{77, 1'700'000'000, "C:\\Users\\ana\\nota ñ.txt"}},
        {"version 1 without a terminator", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'C', 0, ':', 0, 'x'},
         RecycleInfo{9, std::nullopt, "C:"}},
        {"time 0", info_v2("C:\\a", 1, 0), RecycleInfo{1, std::nullopt, "C:\\a"}},
        {"before 1970", info_v2("C:\\a", 1, filetime_of(-10)), RecycleInfo{1, std::nullopt, "C:\\a"}},
        {"after 2100", info_v2("C:\\a", 1, filetime_of(4'102'444'801)), RecycleInfo{1, std::nullopt, "C:\\a"}},
        {"unpaired surrogate", surrogate, RecycleInfo{1, std::nullopt, "C:\\\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_recycle_info(c.bytes), c.expected) << c.what;
}

TEST(ParseVolumeLetter, OneAsciiLetter) {
    // Lower case is raised, so callers may pass either form.
    EXPECT_EQ(*parse_volume_letter("c"), 'C');
    EXPECT_EQ(*parse_volume_letter("E"), 'E');
    // A colon is refused even after a valid letter, and "ñ" is a letter outside ASCII, two bytes
    // long in UTF-8.
    for (const char* bad : {"", "CD", "C:", "1", "ñ"}) {
        auto r = parse_volume_letter(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, ErrorCode::bad_request);
        EXPECT_EQ(r.error().message, "unidad no válida");
    }
}

// C: holds a Recycle Bin with two users' folders; D: is where copies go.
class RecycleBinFixture : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_.mkdir("c/$Recycle.Bin");
        ana_ = dir_.mkdir("c/$Recycle.Bin/S-1-5-21-1001");
        luis_ = dir_.mkdir("c/$Recycle.Bin/S-1-5-21-1002");
        // D: gets a destination folder but no bin, which the listing test relies on for its empty
        // result.
        dir_.mkdir("d/salida");
        dir_.mkdir("c/$Recycle.Bin/desktop.ini.d");  // not an owner name ('.'): ignored
        // Each folder stands for the root of a drive, so "D:\salida" means d/salida in the
        // temporary directory.
        auto drives = platform::DriveMap::from_list(
            {{'C', (dir_ / "c").string(), platform::DriveType::fixed}, {'D', (dir_ / "d").string(), platform::DriveType::fixed}});
        ASSERT_TRUE(drives);
        drives_ = std::move(*drives);

        // The recorded size, 999, differs on purpose from the 11 bytes of data, so a test can tell
        // which of the two is reported.
        add(ana_, "A1B2C3.jpg", info_v1("C:\\Users\\ana\\foto.jpg", 999, filetime_of(1'672'531'200)), "foto de ana");
        // This item and the next also end in foto.jpg, which makes the three collide when restored
        // to one folder.
        add(ana_, "NEWEST.jpg", info_v2("C:\\Users\\ana\\Otra\\foto.jpg", 5, filetime_of(1'717'200'000)), "otra foto");
        // The slash before the file name is a separator too, and the path is on D: although the
        // item lies in the bin of C:.
        add(luis_, "L1U2S3.jpg", info_v1("D:\\fotos/foto.jpg", 7, filetime_of(1'685'577'600)), "foto de luis");
        // A time of 0 stands for no known date.
        add(ana_, "NODATE.txt", info_v2("C:\\Users\\ana\\sin fecha.txt", 3, 0), "sin");
        add(ana_, "OLDEST.txt", info_v2("C:\\Users\\ana\\vieja.txt", 3, filetime_of(1'000'000'000)), "vie");
        // A deleted folder: its size as recorded, two levels of contents.
        write_bytes(ana_ / "$IFOLDER", info_v2("C:\\Users\\ana\\Proyecto", 12345, filetime_of(1'600'000'000)));
        fs::create_directories(ana_ / "$RFOLDER" / "sub");
        write_text(ana_ / "$RFOLDER" / "a.txt", "uno");
        write_text(ana_ / "$RFOLDER" / "sub" / "b.txt", "dos");
        // A link that leads out of the folder; a copy that followed it would bring in the contents
        // of /etc.
        fs::create_symlink("/etc", ana_ / "$RFOLDER" / "enlace");
        // Data gone, information damaged, data replaced by a link.
        write_bytes(ana_ / "$IGONE00.txt", info_v2("C:\\Users\\ana\\ido.txt", 1, filetime_of(1'650'000'000)));
        // 27 bytes are too few for any version. The data file exists, so the damaged information
        // is the one reason for this item to fail.
        write_bytes(ana_ / "$IBROKEN.txt", Bytes(27, 1));
        write_text(ana_ / "$RBROKEN.txt", "x");
        write_bytes(ana_ / "$ILINK00.txt", info_v2("C:\\Users\\ana\\enlace.txt", 40, filetime_of(1'640'000'000)));
        // Here the data itself is a link: the item is listed with its recorded size, but restoring
        // it must fail.
        fs::create_symlink("/etc/passwd", ana_ / "$RLINK00.txt");
    }

    // The shared suffix, extension included, is all that ties the two files together.
    void add(const fs::path& owner, const std::string& suffix, const Bytes& info, const std::string& data) {
        write_bytes(owner / ("$I" + suffix), info);
        write_text(owner / ("$R" + suffix), data);
    }

    // Owns the tree on disk; the paths below point into it. TempDir comes first, so it is
    // destroyed after them.
    vd::test::TempDir dir_;
    fs::path bin_, ana_, luis_;
    platform::DriveMap drives_;
};

TEST_F(RecycleBinFixture, ListsNewestFirstWithUndatedLast) {
    auto items = list_recycle_bin(drives_, "c");
    ASSERT_TRUE(items);
    std::vector<std::string> ids;
    for (const auto& i : *items) ids.push_back(i.id);
    // Both owners are merged into one order by date. GONE00.txt has no data file and BROKEN.txt
    // has unreadable information, so neither is listed.
    EXPECT_EQ(ids, (std::vector<std::string>{"S-1-5-21-1001/NEWEST.jpg", "S-1-5-21-1002/L1U2S3.jpg",
                                             "S-1-5-21-1001/A1B2C3.jpg", "S-1-5-21-1001/LINK00.txt",
                                             "S-1-5-21-1001/FOLDER", "S-1-5-21-1001/OLDEST.txt",
                                             "S-1-5-21-1001/NODATE.txt"}));
    // Returns a copy and needs an id that is in the list, since the end iterator would be
    // dereferenced otherwise.
    const auto find = [&](std::string_view id) {
        return *std::find_if(items->begin(), items->end(), [&](const auto& i) { return i.id == id; });
    };
    const auto photo = find("S-1-5-21-1001/A1B2C3.jpg");
    EXPECT_EQ(photo.name, "foto.jpg");
    EXPECT_EQ(photo.original_path, "C:\\Users\\ana\\foto.jpg");
    EXPECT_EQ(photo.size, 11u);  // the data file's own size, not the 999 recorded
    EXPECT_EQ(photo.deleted, 1'672'531'200);
    EXPECT_FALSE(photo.is_dir);
    EXPECT_EQ(find("S-1-5-21-1002/L1U2S3.jpg").name, "foto.jpg");  // after the last "/"
    const auto folder = find("S-1-5-21-1001/FOLDER");
    EXPECT_TRUE(folder.is_dir);
    // A folder reports the size recorded at deletion; the two text files inside add up to six
    // bytes.
    EXPECT_EQ(folder.size, 12345u);
    const auto link = find("S-1-5-21-1001/LINK00.txt");
    EXPECT_FALSE(link.is_dir);
    // The recorded 40, not the size of the file the link points to.
    EXPECT_EQ(link.size, 40u);
    EXPECT_FALSE(find("S-1-5-21-1001/NODATE.txt").deleted);

    // No bin, or an unmapped drive: nothing, not an error.
    EXPECT_TRUE(list_recycle_bin(drives_, "d")->empty());
    EXPECT_TRUE(list_recycle_bin(drives_, "q")->empty());
    // Text that is not a drive letter is an error, unlike a valid letter with nothing behind it.
    EXPECT_FALSE(list_recycle_bin(drives_, "cd"));
}

TEST_F(RecycleBinFixture, InformationFilesReadAsRifiutiReadsThem) {
    VD_REQUIRE_TOOLS("rifiuti-vista");
    auto items = list_recycle_bin(drives_, "C");
    ASSERT_TRUE(items);
    // These three belong to the first owner, whose folder is used for both the path and the id,
    // and have a date, which is dereferenced below.
    for (const char* suffix : {"A1B2C3.jpg", "NEWEST.jpg", "OLDEST.txt"}) {
        SCOPED_TRACE(suffix);
        auto out = test::run_tool({"rifiuti-vista", (ana_ / (std::string("$I") + suffix)).string()});
        ASSERT_EQ(out.exit_code, 0) << out.err;
        const auto& item = *std::find_if(items->begin(), items->end(),
                                         [&](const auto& i) { return i.id == std::string("S-1-5-21-1001/") + suffix; });
        // Its row: index, deletion time (UTC), recorded size, path.
        const auto row_at = out.out.find(std::string("$I") + suffix + "\t");
        ASSERT_NE(row_at, std::string::npos) << out.out;
        // Keeps the text from the file name up to the end of its line.
        std::string row = out.out.substr(row_at, out.out.find('\n', row_at) - row_at);
        const std::time_t t = *item.deleted;
        char when[32];
        // The tool's time is compared in UTC, hence gmtime; local time would make the result
        // depend on the machine.
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
        auto bytes = test::read_file(ana_ / (std::string("$I") + suffix));
        // The file is parsed again because the row shows the recorded size, while the listing
        // gives the data file's own: 999 against 11 for the first item.
        auto info = parse_recycle_info(Bytes(bytes.begin(), bytes.end()));
        ASSERT_TRUE(info);
        EXPECT_EQ(row, std::string("$I") + suffix + "\t" + when + "\t" + std::to_string(info->size) + "\t" +
                           item.original_path);
    }
}

TEST_F(RecycleBinFixture, RestoresUnderUniqueNamesAndReportsEachFailure) {
    // The first four can be restored. The rest fail in turn for having no slash, a space in the
    // suffix, no data, damaged information, a link as data and an owner name of 200 characters.
    const std::vector<std::string> ids = {
        "S-1-5-21-1001/A1B2C3.jpg", "S-1-5-21-1001/NEWEST.jpg", "S-1-5-21-1002/L1U2S3.jpg", "S-1-5-21-1001/FOLDER",
        "sin-barra",                "S-1-5-21-1001/con espacio", "S-1-5-21-1001/GONE00.txt", "S-1-5-21-1001/BROKEN.txt",
        "S-1-5-21-1001/LINK00.txt", std::string(200, 'a') + "/X.txt"};
    // Items that fail do not fail the call; they are reported in the summary beside those
    // restored.
    auto summary = restore_from_recycle_bin(drives_, "C", ids, "D:\\salida");
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->dest, "D:\\salida");
    ASSERT_EQ(summary->files.size(), 4u);
    EXPECT_EQ(summary->files[0], (ipc::RestoredFile{ids[0], "D:\\salida\\foto.jpg", 11}));
    // A taken name gets a number before its extension, counting up until one is free.
    EXPECT_EQ(summary->files[1], (ipc::RestoredFile{ids[1], "D:\\salida\\foto (1).jpg", 9}));
    EXPECT_EQ(summary->files[2], (ipc::RestoredFile{ids[2], "D:\\salida\\foto (2).jpg", 12}));
    // A folder is reported with 0 bytes, whatever it holds.
    EXPECT_EQ(summary->files[3], (ipc::RestoredFile{ids[3], "D:\\salida\\Proyecto", 0}));
    // 11 + 9 + 12 + 0 = 32.
    EXPECT_EQ(summary->bytes, 32u);
    const fs::path out = dir_ / "d" / "salida";
    EXPECT_EQ(read_text(out / "foto.jpg"), "foto de ana");
    EXPECT_EQ(read_text(out / "foto (1).jpg"), "otra foto");
    EXPECT_EQ(read_text(out / "Proyecto" / "a.txt"), "uno");
    EXPECT_EQ(read_text(out / "Proyecto" / "sub" / "b.txt"), "dos");
    // symlink_status looks at the entry itself, so a copied link would be noticed whether or not
    // its target exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "Proyecto" / "enlace")));  // links are not copied

    std::vector<ipc::RestoreFailure> expected_failures;
    // Failures keep the order of the request. A malformed id gets the same answer as an item that
    // is gone.
    for (std::size_t i : {4, 5, 6}) expected_failures.push_back({ids[i], "no encontrado: " + ids[i]});
    expected_failures.push_back({ids[7], "formato no válido: metadatos de la papelera dañados"});
    expected_failures.push_back({ids[8], "no encontrado: " + ids[8]});
    expected_failures.push_back({ids[9], "no encontrado: " + ids[9]});
    EXPECT_EQ(summary->failed, expected_failures);
    // The bin is left as it was.
    EXPECT_TRUE(fs::exists(ana_ / "$RA1B2C3.jpg"));
    // Restoring copies and does not move, so both halves of the item must still be there.
    EXPECT_TRUE(fs::exists(ana_ / "$IA1B2C3.jpg"));
}

TEST_F(RecycleBinFixture, CallErrors) {
    struct Case {
        const char* volume;
        std::vector<std::string> ids;
        const char* dest;
        ErrorCode code;
        std::string message;
    };
    // These errors stop the whole call, so no summary comes back. The id "a/b" matches no item,
    // yet the error is about the drive or the destination, which shows they are judged first. The
    // last destination does exist on disk and is refused for being inside a system folder.
    const std::vector<Case> cases = {
        {"CC", {"a/b"}, "D:\\salida", ErrorCode::bad_request, "unidad no válida"},
        {"C", {}, "D:\\salida", ErrorCode::bad_request, "no hay nada que recuperar"},
        {"C", {"a/b"}, "salida", ErrorCode::bad_destination, "destino no válido: elige una carpeta de destino con ruta completa"},
        {"C", {"a/b"}, "D:\\no-existe", ErrorCode::bad_destination, "destino no válido: la carpeta de destino no existe"},
        {"C", {"a/b"}, "C:\\$Recycle.Bin\\S-1-5-21-1001", ErrorCode::bad_destination,
         "destino no válido: no se puede guardar dentro de carpetas del sistema"},
    };
    for (const auto& c : cases) {
        auto r = restore_from_recycle_bin(drives_, c.volume, c.ids, c.dest);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code, c.code) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
    // The same drive as the bin is accepted.
    dir_.mkdir("c/Users/ana/Escritorio");
    // The folder had to be created first, because a missing destination is an error.
    auto same = restore_from_recycle_bin(drives_, "C", {"S-1-5-21-1001/OLDEST.txt"}, "C:\\Users\\ana\\Escritorio");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->files.size(), 1u);
}

TEST_F(RecycleBinFixture, FolderDeeperThanTheCopyGoesFailsAndLeavesNothing) {
    write_bytes(ana_ / "$IDEEP00", info_v2("C:\\Users\\ana\\Hondo", 1, filetime_of(1'600'000'000)));
    fs::path p = ana_ / "$RDEEP00";
    // Counting from 0 up to the limit plus one makes limit + 2 nested folders: 42 when the limit
    // is the 40 named in the message below.
    for (unsigned level = 0; level <= bin_copy_depth_limit + 1; ++level) p /= "n";
    fs::create_directories(p);
    write_text(p / "fondo.txt", "perdido");
    auto summary = restore_from_recycle_bin(drives_, "C", {"S-1-5-21-1001/DEEP00"}, "D:\\salida");
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->files.empty());
    ASSERT_EQ(summary->failed.size(), 1u);
    EXPECT_EQ(summary->failed[0].reason, "no soportado: carpetas anidadas a más de 40 niveles");
    // The levels copied before the limit was reached must be removed again, the top folder
    // included.
    EXPECT_TRUE(fs::is_empty(dir_ / "d" / "salida"));
}

TEST_F(RecycleBinFixture, CopyThatFailsRemovesItsPartialFile) {
    write_bytes(ana_ / "$IBIG000.bin", info_v2("C:\\Users\\ana\\grande.bin", 1, filetime_of(1'600'000'000)));
    // Four times the 16 KiB limit set below. It has to be written first, as the limit applies to
    // this process's own writes too.
    write_text(ana_ / "$RBIG000.bin", std::string(64 * 1024, 'g'));
    // A file-size limit makes the write fail part-way, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the copy can handle.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowering just the soft limit lets the test raise it again afterwards without privileges.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The second item is three bytes long and fits under the limit, so it shows whether the loop
    // goes on after a failure.
    auto summary = restore_from_recycle_bin(drives_, "C", {"S-1-5-21-1001/BIG000.bin", "S-1-5-21-1001/OLDEST.txt"},
                                            "D:\\salida");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // The limit and the signal handler are put back before any check, because a failed ASSERT
    // returns at once and would leave them in force for later tests.
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->failed.size(), 1u);
    // The rest of the message is the system's own text, so just the prefix is compared.
    EXPECT_TRUE(summary->failed[0].reason.starts_with("error de lectura/escritura: ")) << summary->failed[0].reason;
    EXPECT_FALSE(fs::exists(dir_ / "d" / "salida" / "grande.bin"));
    ASSERT_EQ(summary->files.size(), 1u);  // the next item is still restored
    EXPECT_EQ(summary->files[0].path, "D:\\salida\\vieja.txt");
}

}  // namespace
}  // namespace vd::recover
