// The deleted-file scan, restore and preview on real NTFS images: mkntfs
// formats them, ntfs-3g's driver writes and deletes files in them, and The
// Sleuth Kit says what should be found: every deleted file that fls lists
// with data must be found under the same record and path, and every
// restored file must be byte-identical to what icat reads.

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "disk_tools.hpp"
#include "scan_image.hpp"
#include "ntfs_mount.hpp"
#include "restore_probe.hpp"
#include "vd/recover/mft_scan.hpp"
#include "vd/recover/preview.hpp"
#include "vd/recover/restore.hpp"
#include "vd/recover/scan_job.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

namespace fs = std::filesystem;
using test::run_tool;

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on each run. The low
// 8 bits of each number become one byte.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// `n` is the whole length, signature included, and must be at least 8 because the subtraction is
// unsigned. Past the signature the bytes are random, not a picture that decodes.
std::string png_bytes(std::size_t n) { return "\x89PNG\r\n\x1a\n" + random_bytes(n - 8, 7); }

// A file to write into the image. `deleted` marks files removed one by one; a file that goes with
// a whole removed folder has false here.
struct FileSpec {
    std::string path;  // below the mount, "/" separated
    std::string bytes;
    bool deleted;
};

// Folders are made as needed; after writing, the deleted files are removed,
// then the folders given in `removed_folders` with all they hold.
std::vector<FileSpec> sample_files() {
    // The ELF head ends in a zero byte, so std::string is given its length, 8, or it would stop
    // before that byte. Its literal is split after \x7F because the E that follows would be read
    // as another hex digit. `Docs/queda.txt` stays in place, so a scan that listed live files
    // would show one item too many.
    return {
        {"Docs/informe.txt", "Informe trimestral\r\nventas al alza\r\n", true},  // resident
        {"Docs/datos.bin", random_bytes(100'000, 1), true},
        {"Docs/foto.png", png_bytes(20'000), true},
        {"Docs/queda.txt", "sigue aquí", false},
        {"Fotos/año ñ.jpg", "\xFF\xD8\xFF\xE0" + random_bytes(30'000, 2), true},
        {"Viejo/Sub/dentro.dat", random_bytes(9'000, 3), false},  // goes with its folders
        {"raíz.bin", std::string("\x7F" "ELF\x02\x01\x01\x00", 8) + random_bytes(70'000, 4), true},
        {"vacío.txt", "", true},  // no data: never listed
    };
}

// Keeps the image file and its mount point in one temporary directory, so both share its lifetime.
struct Image {
    vd::test::TempDir dir;
    fs::path path() const { return dir.path() / "ntfs.img"; }
    fs::path mount_dir() const { return dir.path() / "mnt"; }
};

// An 8 MiB NTFS image holding `files`, some deleted, and `removed_folders` deleted whole.
bool make_image(const Image& image, const std::vector<FileSpec>& files,
                const std::vector<std::string>& removed_folders) {
    // mkntfs needs -F below because the target is a regular file and not a block device; -f asks
    // for a quick format.
    test::make_sparse(image.path(), 8ull << 20);
    if (run_tool({"mkntfs", "-F", "-q", "-f", image.path().string()}).exit_code != 0) return false;
    test::NtfsMount mount(image.path(), image.mount_dir());
    // Returning false is not a test failure: SetUp turns it into a skip.
    if (!mount.mounted()) return false;
    // All files are written before any is deleted. A deletion in between would free a record and
    // clusters that the next write could take, and the deleted file's data could be lost.
    for (const FileSpec& f : files) {
        const fs::path p = image.mount_dir() / f.path;
        fs::create_directories(p.parent_path());
        test::write_file(p, f.bytes);
    }
    for (const FileSpec& f : files)
        if (f.deleted) fs::remove(image.mount_dir() / f.path);
    for (const std::string& folder : removed_folders) fs::remove_all(image.mount_dir() / folder);
    // The scan and the Sleuth Kit read the image file directly, so the driver has to have written
    // everything out before this returns.
    mount.unmount();
    return true;
}

// What fls says was deleted: record number -> {path, size}.
struct FlsFile {
    // Separated by backslashes, to compare equal with the paths of the scan's items.
    std::string path;
    std::uint64_t size = 0;
};
// Fields are separated by tabs: type and address first, then the path, four times, and the size at
// index 6. A first field such as "r/r * 64-128-2:" gives record 64, since stoull stops at the
// first dash. A record listed more than once keeps its last line.
std::map<std::uint64_t, FlsFile> fls_deleted_files(const fs::path& image) {
    std::map<std::uint64_t, FlsFile> out;
    std::istringstream lines(run_tool({"fls", "-r", "-d", "-p", "-l", image.string()}).out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        // The letter before the slash is the type in the name entry, the one after it the type in
        // the record; a dash means the name entry no longer tells. Folders and short lines are
        // dropped.
        if (fields.size() < 7 || (fields[0].rfind("-/r", 0) != 0 && fields[0].rfind("r/r", 0) != 0)) continue;
        // fls gathers files whose parent folder is lost under this virtual folder, so their paths
        // are not ones the volume had.
        if (fields[1].rfind("$OrphanFiles", 0) == 0) continue;
        const auto star = fields[0].find("* ");
        if (star == std::string::npos) continue;
        const std::uint64_t record = std::stoull(fields[0].substr(star + 2));
        std::string path = fields[1];
        for (char& c : path)
            if (c == '/') c = '\\';
        out[record] = {path, std::stoull(fields[6])};
    }
    return out;
}

using test::open_image_file;
using test::scan_image;
using test::Scanned;

// Tests wait here before reading what the job wrote. The fatal assertion leaves only this
// function: after a timeout the calling test goes on with its next line.
void wait_until_idle(const RecoveryState& state) {
    // Bounds a hang only; the job normally ends in well under a second.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (state.busy() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_FALSE(state.busy());
}

// Given a bare record number, icat writes the file's default data stream, for a deleted file too.
// These bytes are the reference for restored files.
std::string icat(const fs::path& image, std::uint64_t record) {
    return run_tool({"icat", image.string(), std::to_string(record)}).out;
}

// GoogleTest makes a new fixture object for each test, so each one has an image of its own and may
// change it, as the test of reused records does.
class DeletedScanImage : public ::testing::Test {
protected:
    void SetUp() override {
        VD_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls", "icat", "umount");
        if (!make_image(image_, sample_files(), {"Viejo"}))
            GTEST_SKIP() << "no se puede montar con ntfs-3g (hace falta FUSE)";
    }
    Image image_;
};

TEST_F(DeletedScanImage, FindsWhatFlsListsWithDataUnderTheSamePaths) {
    const auto expected = fls_deleted_files(image_.path());
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(expected.empty());
    const Scanned s = scan_image(image_.path());
    ASSERT_TRUE(s.scan) << s.state->status().message;
    EXPECT_EQ(s.state->status().phase, ipc::RecoverPhase::done);

    std::map<std::uint64_t, const ipc::RecoverItem*> found;
    // An id is one character followed by the record number. The pointers aim into the items of
    // `s`, which has to outlive the map.
    for (const auto& item : s.scan->items) found[std::stoull(item.id.substr(1))] = &item;
    std::size_t with_data = 0;
    for (const auto& [record, file] : expected) {
        if (file.size == 0) {
            EXPECT_FALSE(found.count(record)) << file.path << " no tiene datos";
            continue;
        }
        ++with_data;
        // Fatal, since found[record] on a missing key would insert a null pointer, which the next
        // line would follow.
        ASSERT_TRUE(found.count(record)) << file.path;
        EXPECT_EQ(found[record]->path, file.path);
        EXPECT_EQ(found[record]->size, file.size) << file.path;
        EXPECT_EQ(found[record]->health, "good") << file.path;
    }
    // Each listed file with data was found above, so an equal count leaves no room for extra
    // items.
    EXPECT_EQ(s.scan->items.size(), with_data) << "nada más que lo que fls lista";
    EXPECT_EQ(s.state->status().found, with_data);
    // The files of the deleted folder keep its names.
    EXPECT_TRUE(std::any_of(s.scan->items.begin(), s.scan->items.end(),
                            [](const auto& i) { return i.path == "Viejo\\Sub\\dentro.dat"; }));
}

TEST_F(DeletedScanImage, RestoredFilesAreByteIdenticalToIcat) {
    const Scanned s = scan_image(image_.path());
    ASSERT_TRUE(s.scan);
    vd::test::TempDir dest;
    auto drives = platform::DriveMap::from_list({{'D', dest.path().string()}});
    ASSERT_TRUE(drives);
    std::vector<std::string> ids;
    for (const auto& item : s.scan->items) ids.push_back(item.id);

    // Captured by reference and filled while the job runs, so it must outlive the job and is read
    // only after the wait.
    std::vector<std::string> finished;
    ASSERT_TRUE(start_recover_restore(s.state, *drives, platform::DeviceMap{}, ids, "D:\\", false,
                                      [&](std::string_view key, std::string_view status, std::string_view, auto) {
                                          finished.push_back(std::string(key) + " " + std::string(status));
                                      }));
    wait_until_idle(*s.state);
    const ipc::RecoverStatus status = s.state->status();
    EXPECT_EQ(status.phase, ipc::RecoverPhase::done);
    EXPECT_EQ(finished, std::vector<std::string>{"recover_restore completed"});
    ASSERT_TRUE(status.restore);
    EXPECT_TRUE(status.restore->failed.empty());
    ASSERT_EQ(status.restore->files.size(), ids.size());
    for (const auto& file : status.restore->files) {
        // Files land directly in the destination folder, without their original subfolders, so the
        // text after the last backslash is enough to find them: D:\informe.txt is informe.txt in
        // `dest`.
        const std::string name = file.path.substr(file.path.rfind('\\') + 1);
        const std::string expected = icat(image_.path(), std::stoull(file.id.substr(1)));
        EXPECT_EQ(test::read_file(dest.path() / name), expected) << file.path;
        EXPECT_EQ(file.size, expected.size());
    }
}

// A destination whose file system cannot make unnamed files (ntfs-3g's
// FUSE driver): each file is written under its final name, as before.
TEST_F(DeletedScanImage, ARestoreOntoAnNtfsVolumeWritesNamedFiles) {
    const Scanned s = scan_image(image_.path());
    ASSERT_TRUE(s.scan);
    Image target;
    test::make_sparse(target.path(), 8ull << 20);
    ASSERT_EQ(run_tool({"mkntfs", "-F", "-q", "-f", target.path().string()}).exit_code, 0);
    // Declared after `target` and so destroyed before it, while the directory with the image and
    // the mount point still exists.
    test::NtfsMount mount(target.path(), target.mount_dir());
    VD_REQUIRE_MOUNT(mount);
    auto drives = platform::DriveMap::from_list({{'D', target.mount_dir().string()}});
    ASSERT_TRUE(drives);
    std::vector<std::string> ids;
    for (const auto& item : s.scan->items) ids.push_back(item.id);
    ASSERT_TRUE(start_recover_restore(s.state, *drives, platform::DeviceMap{}, ids, "D:\\", false, {}));
    wait_until_idle(*s.state);
    const ipc::RecoverStatus status = s.state->status();
    ASSERT_TRUE(status.restore);
    EXPECT_TRUE(status.restore->failed.empty());
    ASSERT_EQ(status.restore->files.size(), ids.size());
    for (const auto& file : status.restore->files) {
        const std::string name = file.path.substr(file.path.rfind('\\') + 1);
        EXPECT_EQ(test::read_file(target.mount_dir() / name), icat(image_.path(), std::stoull(file.id.substr(1))))
            << file.path;
    }
}

// Where the probe below moves the destination, once, when the first file is written.
struct MoveAway {
    // A rename cannot cross file systems, so both paths have to be on the same one.
    fs::path from, to;
    int calls = 0;
};
// The probe's lambda captures nothing, so it reaches the running test's MoveAway through this
// pointer, which is null outside that test.
MoveAway* move_away = nullptr;

TEST_F(DeletedScanImage, ADestinationMovedOutDuringTheRestoreKeepsNothing) {
    const Scanned s = scan_image(image_.path());
    ASSERT_TRUE(s.scan);
    vd::test::TempDir installation, outside;
    fs::create_directories(installation.path() / "Rescate");
    auto drives = platform::DriveMap::from_list({{'D', installation.path().string()}});
    ASSERT_TRUE(drives);
    std::vector<std::string> ids;
    for (const auto& item : s.scan->items) ids.push_back(item.id);
    // One file is being written when the folder goes; a second is needed to see what happens to a
    // file begun after that.
    ASSERT_GE(ids.size(), 2u);

    MoveAway move{installation.path() / "Rescate", outside.path() / "Rescate"};
    move_away = &move;
    detail::restore_probe.set([](std::string_view) {
        // The first call sees 0 and moves the folder; later calls only count. The count must end
        // equal to the number of ids, so the job still goes through each file after the move.
        if (move_away->calls++ == 0) fs::rename(move_away->from, move_away->to);
    });
    std::vector<std::string> finished;
    ASSERT_TRUE(start_recover_restore(s.state, *drives, platform::DeviceMap{}, ids, "D:\\Rescate", false,
                                      [&](std::string_view key, std::string_view status, std::string_view, auto error) {
                                          finished.push_back(std::string(key) + " " + std::string(status) + " " +
                                                             std::string(error.value_or("-")));
                                      }));
    wait_until_idle(*s.state);
    // The job may call the probe until it is idle, so this comes after the wait, and before `move`
    // goes out of scope.
    detail::restore_probe.set(nullptr);
    move_away = nullptr;

    ASSERT_TRUE(fs::is_directory(move.to));
    EXPECT_EQ(move.calls, static_cast<int>(ids.size()));
    // Nothing was left where the folder went, nor in its old place.
    EXPECT_TRUE(fs::is_empty(move.to));
    EXPECT_FALSE(fs::exists(move.from));
    const ipc::RecoverStatus status = s.state->status();
    ASSERT_TRUE(status.restore);
    EXPECT_TRUE(status.restore->files.empty());
    ASSERT_EQ(status.restore->failed.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(status.restore->failed[i],
                  (ipc::RestoreFailure{ids[i], "destino no válido: la carpeta de destino no existe"}));
    // One closing message for the whole job, however many files failed.
    EXPECT_EQ(finished, std::vector<std::string>{
                            "recover_restore failed destino no válido: la carpeta de destino no existe"});
}

TEST_F(DeletedScanImage, PreviewShowsTextAndPictures) {
    const Scanned s = scan_image(image_.path());
    ASSERT_TRUE(s.scan);
    // The driver chooses the record numbers, so ids are looked up by path. A path not in the scan
    // gives an empty id.
    auto id_of = [&](std::string_view path) {
        for (const auto& item : s.scan->items)
            if (item.path == path) return item.id;
        return std::string();
    };
    auto text = recover_preview(*s.state, id_of("Docs\\informe.txt"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->format, "text");
    EXPECT_EQ(text->data, "Informe trimestral\r\nventas al alza\r\n");
    auto png = recover_preview(*s.state, id_of("Docs\\foto.png"));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->format, "image");
    // rfind at position 0 is a starts-with test. Ten base64 characters carry 60 bits and so stay
    // within the 8 signature bytes; an eleventh would depend on the random byte that follows.
    EXPECT_EQ(png->data.rfind("data:image/png;base64,iVBORw0KGg", 0), 0u) << png->data.substr(0, 40);
    auto jpeg = recover_preview(*s.state, id_of("Fotos\\año ñ.jpg"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->data.rfind("data:image/jpeg;base64,", 0), 0u);
    // A file that is neither text nor a picture is not an error: the preview succeeds with the
    // format "none".
    auto binary = recover_preview(*s.state, id_of("raíz.bin"));
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->format, "none");
}

// Files written after the scan take over the freed records: their bytes must
// never be served as the deleted file's.
TEST_F(DeletedScanImage, RecordsReusedSinceTheScanAreRefused) {
    const Scanned s = scan_image(image_.path());
    ASSERT_TRUE(s.scan);
    {
        test::NtfsMount mount(image_.path(), image_.mount_dir());
        VD_REQUIRE_MOUNT(mount);
        // The deletions freed nine records, for seven files and two folders. Twelve new files are
        // more than that, but the driver picks their records, so the test asks for at least one
        // refusal and not for a fixed number.
        for (int i = 0; i < 12; ++i) test::write_file(image_.mount_dir() / ("nuevo" + std::to_string(i)), "otro");
        mount.unmount();
    }
    std::size_t refused = 0;
    for (std::size_t i = 0; i < s.scan->items.size(); ++i) {
        const auto& item = s.scan->items[i];
        auto preview = recover_preview(*s.state, item.id);
        const std::atomic<bool> no_cancel{false};
        // Preview and copy must each refuse a reused record, so both are asked. The copy's result
        // is checked only for items the preview refused.
        auto copied = copy_item(*s.scan, i, -1, no_cancel);
        if (!preview) {
            EXPECT_EQ(preview.error().code, vd::ErrorCode::bad_format) << item.path;
            EXPECT_EQ(preview.error().message, "formato no válido: ese registro ahora lo usa otro archivo");
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error(), RecoverError::bad_format("ese registro ahora lo usa otro archivo"));
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u);
}

TEST(DeletedScanSource, ASourceThatIsNotNtfsFailsWithTheAdvice) {
    vd::test::TempDir dir;
    test::make_sparse(dir.path() / "zeros.img", 4ull << 20);
    std::vector<std::string> closed;
    auto state = std::make_shared<RecoveryState>();
    // The C: path only names the source; the bytes come from the image file opened here.
    RecoverScanJob job{{ipc::SourceKind::image, "C:\\zeros.img"}, state, open_image_file(dir.path() / "zeros.img"),
                       std::make_shared<std::atomic<bool>>(false), std::nullopt, ipc::RecoverMode::deleted};
    run_recover_scan(std::move(job), [&](std::string_view key, std::string_view status, std::string_view,
                                         std::optional<std::string_view> error) {
        closed.push_back(fmt::format("{} {} {}", key, status, error.value_or("")));
    });
    EXPECT_EQ(state->status().phase, ipc::RecoverPhase::failed);
    EXPECT_EQ(state->status().message, not_ntfs_text);
    EXPECT_EQ(closed, std::vector<std::string>{fmt::format("recover_scan failed {}", not_ntfs_text)});
    // A failed scan leaves no result behind, and the state is free again.
    EXPECT_FALSE(state->last_scan());
    EXPECT_FALSE(state->busy());
}

}  // namespace
}  // namespace vd::recover
