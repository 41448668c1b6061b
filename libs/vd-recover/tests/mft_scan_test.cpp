// The rules of the deleted-file scan: categories, grading against the volume
// bitmap, path rebuilding through the directory map, and the order.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "memory_source.hpp"
#include "record_builder.hpp"
#include "vd/recover/mft_scan.hpp"

namespace vd::recover {
namespace {

// The deleted-file scan is tested from its parts up to the whole. Categories, grades, rebuilt
// paths and the sort order are first checked on hand-written values, with no volume behind them.
// Then sample_mft builds an MFT through file_record, volume_of wraps it in an NtfsVolume, and
// scan_volume_for_deleted must combine all four rules. Record numbers, sequences and cluster
// numbers in the sample depend on one another, so changing one record can alter the expected list.
TEST(CategoryForName, ByTheLastExtension) {
    struct Case {
        std::string_view name, category;
    };
    // Case is ignored and only the text after the last dot counts: "copia.tar.gz" is judged by
    // "gz". A name ending in a dot has no extension, ".jpg" is all extension, and "jpg" without a
    // dot has none.
    const Case cases[] = {
        {"FOTO.JPG", "imagen"},      {"a.heic", "imagen"},        {"informe.docx", "documento"},
        {"notas.md", "documento"},   {"clip.webm", "vídeo"},      {"voz.m4a", "audio"},
        {"copia.tar.gz", "archivo comprimido"},                   {"app.apk", "archivo comprimido"},
        {"sin_punto", "otro"},       {"fin.", "otro"},            {"programa.exe", "otro"},
        {".jpg", "imagen"},          {"jpg", "otro"},
    };
    for (const Case& c : cases) EXPECT_EQ(category_for_name(c.name), c.category) << c.name;
}

// The percentage is free clusters over real clusters, with a set bit meaning in use and the lowest
// bit of each byte standing for the lowest cluster. Holes take no part in either count.
TEST(GradeData, ByTheClustersStillFree) {
    // Clusters 0-7 in use, 8-15 free, 16-19 in use, 20-23 free; 24 clusters in all.
    const std::optional<std::vector<std::uint8_t>> bitmap = std::vector<std::uint8_t>{0xFF, 0x00, 0x0F};
    const std::uint64_t clusters = 24;
    struct Case {
        const char* what;
        RecordData data;
        std::optional<std::vector<std::uint8_t>> bitmap;
        std::uint64_t cluster_count;
        Grade expected;
    };
    // The run of 4 at cluster 19 meets one used and three free clusters: 75. The run of 3 at 6
    // finds only cluster 8 free: 33. With 40 clusters, 20-23 are free and 24-27 lie past the
    // 24-bit bitmap and count as used: 50. A run that ends past the volume loses the whole file,
    // even when another run is free: 20 + 5 = 25 is over 24. With no real clusters there is
    // nothing to divide by, and the grade is 100.
    const Case cases[] = {
        {"resident", ResidentData{{1, 2, 3}}, bitmap, clusters, {RecoverHealth::good, 100, {}}},
        {"all free", RunData{{DataRun::real(8, 8)}}, bitmap, clusters, {RecoverHealth::good, 100, {}}},
        {"3 of 4 free", RunData{{DataRun::real(19, 4)}}, bitmap, clusters, {RecoverHealth::partial, 75, {}}},
        {"none free", RunData{{DataRun::real(0, 8)}}, bitmap, clusters, {RecoverHealth::lost, 0, {}}},
        {"holes only", RunData{{DataRun::hole(10)}}, bitmap, clusters, {RecoverHealth::good, 100, {}}},
        {"holes skipped", RunData{{DataRun::hole(5), DataRun::real(10, 2)}}, bitmap, clusters,
         {RecoverHealth::good, 100, {}}},
        {"1 of 3 free", RunData{{DataRun::real(6, 3)}}, bitmap, clusters, {RecoverHealth::partial, 33, {}}},
        {"past the bitmap counts, never free", RunData{{DataRun::real(20, 8)}}, bitmap, 40,
         {RecoverHealth::partial, 50, {}}},
        {"beyond the volume", RunData{{DataRun::real(8, 2), DataRun::real(20, 5)}}, bitmap, clusters,
         {RecoverHealth::lost, 0, "extensiones fuera del volumen"}},
        {"a sum that overflows", RunData{{DataRun::real(INT64_MAX, UINT64_MAX)}}, bitmap, clusters,
         {RecoverHealth::lost, 0, "extensiones fuera del volumen"}},
        {"no bitmap", RunData{{DataRun::real(0, 8)}}, std::nullopt, clusters,
         {RecoverHealth::good, 100, "no se pudo comprobar qué clústeres se reutilizaron"}},
        {"no data", NoData{}, bitmap, clusters, {RecoverHealth::lost, 0, "sin datos"}},
        {"encrypted", UnreadableData{"cifrado con EFS"}, bitmap, clusters,
         {RecoverHealth::unsupported, 0, "cifrado con EFS"}},
    };
    for (const Case& c : cases) EXPECT_EQ(grade_data(c.data, c.bitmap, c.cluster_count), c.expected) << c.what;
}

TEST(RebuildPath, FollowsFoldersThatStillBelong) {
    // Each entry holds name, parent record, parent sequence, own sequence and whether it is in
    // use. Record 5, the root, is not in the map: reaching it ends the path.
    DirectoryMap dirs;
    dirs[30] = {"Fotos", 5, 5, 3, true};
    dirs[31] = {"2023", 30, 3, 7, true};
    dirs[40] = {"Borrada", 5, 5, 4, false};  // deleted: its sequence moved up by one
    dirs[41] = {"Reusada", 5, 5, 9, true};
    dirs[42] = {"Reusada y borrada", 5, 5, 9, false};
    struct Case {
        const char* what;
        std::uint64_t parent;
        std::uint16_t sequence;
        std::string expected;
    };
    // A folder is accepted when its sequence equals the one the child stored, or is exactly one
    // higher and the folder is deleted. Record 40 has 4 against a stored 3 and passes. Record 41
    // has 9 against 8 but is in use, so it now belongs to another folder; record 42 is two ahead.
    // A broken link puts the placeholder in front instead of dropping the file.
    const Case cases[] = {
        {"root folder", 5, 5, "a.jpg"},
        {"two folders", 31, 7, "Fotos\\2023\\a.jpg"},
        {"deleted folder one higher", 40, 3, "Borrada\\a.jpg"},
        {"folder reused, in use, one higher", 41, 8, "[carpeta desconocida]\\a.jpg"},
        {"folder reused two higher", 42, 7, "[carpeta desconocida]\\a.jpg"},
        {"folder gone", 77, 1, "[carpeta desconocida]\\a.jpg"},
    };
    for (const Case& c : cases) EXPECT_EQ(rebuild_path(dirs, "a.jpg", c.parent, c.sequence), c.expected) << c.what;
}

TEST(RebuildPath, KeepsTheSixtyFourNearestFolders) {
    DirectoryMap dirs;
    // 70 folders deep: record 100 + k is folder "f{k}", f0 in the root.
    for (std::uint64_t k = 0; k < 70; ++k)
        dirs[100 + k] = {"f" + std::to_string(k), k == 0 ? 5 : 100 + k - 1, 1, 1, true};
    // The walk starts at record 169, which is f69, and goes up 64 folders to f6, since 69 - 63 =
    // 6. Folders f0 to f5 are cut without a marker. The 64 separators are 63 between folders and
    // one before the file name.
    const std::string path = rebuild_path(dirs, "x.txt", 169, 1);
    EXPECT_EQ(std::count(path.begin(), path.end(), '\\'), 64);
    EXPECT_EQ(path.rfind("f6\\f7\\", 0), 0u) << path.substr(0, 20);
    EXPECT_TRUE(path.ends_with("\\f69\\x.txt"));
}

TEST(CompareRecoverItems, HealthThenPathWithoutCase) {
    auto entry = [](RecoverHealth h, std::string path) {
        MftEntry e;
        e.health = h;
        e.path = std::move(path);
        return e;
    };
    std::vector<MftEntry> entries = {
        entry(RecoverHealth::lost, "a"),          entry(RecoverHealth::partial, "b"),
        entry(RecoverHealth::good, "Z\\x"),       entry(RecoverHealth::good, "docs\\A.txt"),
        entry(RecoverHealth::good, "Docs\\a.txt"), entry(RecoverHealth::good, "ÁRBOL"),
        entry(RecoverHealth::good, "docs"),
    };
    // The two spellings of docs\a.txt compare as equal, so only a stable sort guarantees that they
    // keep their input order. "ÁRBOL" is expected after "Z\x": accented letters are not sorted
    // next to their plain ones.
    std::stable_sort(entries.begin(), entries.end(), compare_recover_items);
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(e.path);
    EXPECT_EQ(order, (std::vector<std::string>{"docs", "docs\\A.txt", "Docs\\a.txt", "Z\\x", "ÁRBOL", "b", "a"}));
}

}  // namespace
}  // namespace vd::recover

namespace vd::recover {
namespace {

// A volume whose MFT is the given records, laid from byte 0 of a memfd, with
// data clusters after them; clusters 100-103 are in use, the rest free.
SharedVolume volume_of(const std::vector<std::vector<std::uint8_t>>& records) {
    std::vector<std::uint8_t> bytes;
    for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    // The fields are filled in directly, so the volume needs no boot sector. The source is
    // stretched to 1 MiB to match 256 clusters of 4,096 bytes.
    auto v = std::make_shared<NtfsVolume>();
    v->source = test::memory_source(bytes, 1 << 20);
    v->cluster_size = 4096;
    v->record_size = 1024;
    v->cluster_count = 256;
    v->mft_data_size = bytes.size();
    // Rounded up to whole clusters: the 33 sample records take 33,792 bytes, which is 9 clusters.
    // mft_data_size keeps the exact length, so the slack is not taken for records.
    v->mft_runs = {DataRun::real(0, (bytes.size() + 4095) / 4096)};
    // 32 bytes give one bit for each of the 256 clusters. Byte 12 covers clusters 96-103, and 0xF0
    // sets its upper four.
    v->bitmap = std::vector<std::uint8_t>(32, 0);
    (*v->bitmap)[12] = 0xF0;
    return v;
}

// Attributes are added in ascending type order, as NTFS stores them. Given runs make the data
// non-resident; without runs, a size above zero gives that many resident bytes, and size zero
// leaves the $DATA attribute out altogether.
std::vector<std::uint8_t> file_record(std::uint16_t flags, std::uint16_t sequence, std::uint64_t parent,
                                      std::uint16_t parent_sequence, const std::string& name,
                                      std::optional<std::vector<test::RunSpec>> runs, std::uint64_t size) {
    test::RecordBuilder b(1024, flags, sequence);
    b.resident(0x10, test::standard_information_value(test::filetime_of_unix(1'700'000'000)));
    b.resident(0x30, test::file_name_value(parent, parent_sequence, name, 1));
    if (runs) {
        b.nonresident(0x80, test::encode_runlist(*runs), size);
    } else if (size > 0) {
        b.resident(0x80, std::vector<std::uint8_t>(size, 'x'));
    }
    return b.finish();
}

// Bit 0 of the record flags means in use and bit 1 means folder, so a deleted entry is one with
// bit 0 clear.
constexpr std::uint16_t deleted_file = 0, file_in_use = 1, folder_in_use = 3, deleted_folder = 2;

std::vector<std::vector<std::uint8_t>> sample_mft() {
    std::vector<std::vector<std::uint8_t>> records;
    // The position in the vector is the record number, so these 24 entries must come first. The
    // fillers carry deleted flags and 10 bytes of data, which leaves their low number as the
    // reason to skip them.
    for (std::uint64_t n = 0; n < 24; ++n) {
        // System records, one of them looking like a deleted file: never listed.
        if (n == 5) records.push_back(file_record(folder_in_use, 5, 5, 5, ".", std::nullopt, 0));
        else records.push_back(file_record(deleted_file, 1, 5, 5, "$Sistema" + std::to_string(n), std::nullopt, 10));
    }
    records.push_back(file_record(folder_in_use, 2, 5, 5, "Docs", std::nullopt, 0));       // 24
    // The stored sequence is 4 while its child, record 26, still refers to 3: a deleted folder one
    // step ahead, which the path rule accepts.
    records.push_back(file_record(deleted_folder, 4, 24, 2, "Viejo", std::nullopt, 0));    // 25
    records.push_back(file_record(deleted_file, 3, 25, 3, "b.txt", {{{100, 4}}}, 16000)); // 26: its clusters reused
    records.push_back(file_record(deleted_file, 3, 24, 2, "A.txt", {{{110, 2}}}, 8000));  // 27
    records.push_back(file_record(deleted_file, 3, 24, 2, "a.txt", std::nullopt, 5));      // 28
    records.push_back(file_record(deleted_file, 3, 24, 2, "vacío.txt", std::nullopt, 0));  // 29: no data
    records.push_back(file_record(file_in_use, 3, 24, 2, "vivo.txt", std::nullopt, 5));    // 30
    // Clusters 102-105: the first two are in use and the last two free, hence 50 percent. Parent
    // 99 does not exist in this MFT.
    records.push_back(file_record(deleted_file, 3, 99, 1, "huérfano.jpg", {{{102, 4}}}, 16000));  // 31: half reused
    records.push_back(file_record(deleted_file, 3, 5, 5, "raíz.txt", std::nullopt, 3));    // 32
    return records;
}

TEST(ScanVolumeForDeleted, KeepsDeletedFilesWithDataGradedAndSorted) {
    const std::atomic<bool> no_cancel{false};
    auto scanned = scan_volume_for_deleted(volume_of(sample_mft()), no_cancel, nullptr);
    ASSERT_TRUE(scanned);
    std::vector<std::string> listed;
    for (const auto& item : scanned->result.items)
        listed.push_back(fmt::format("{} {} {} {}", item.id, item.path, item.health, item.intact_pct));
    // Folders 24 and 25, the empty file 29 and the live file 30 are absent. The rest go by health
    // and then by path, and the id is "d" plus the record number.
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "d27 Docs\\A.txt good 100",
                          "d28 Docs\\a.txt good 100",  // equal keys keep MFT order
                          "d32 raíz.txt good 100",
                          "d31 [carpeta desconocida]\\huérfano.jpg partial 50",
                          "d26 Docs\\Viejo\\b.txt lost 0",
                      }));
    EXPECT_TRUE(scanned->notes.empty());
    // The backing entries follow the sorted order of the items, so the first one belongs to d27.
    const auto& first = std::get<MftEntry>(scanned->result.backing.front());
    EXPECT_EQ(first.record, 27u);
    EXPECT_EQ(first.sequence, 3u);
    // The size is the data's length in bytes, not the 8,192 that its two clusters hold.
    EXPECT_EQ(first.size, 8000u);
    EXPECT_EQ(first.mtime, 1'700'000'000);
    EXPECT_EQ(scanned->result.items.front().category, "documento");
}

TEST(ScanVolumeForDeleted, OverTheLimitTheFirstInMftOrderAreKeptWithANote) {
    const std::atomic<bool> no_cancel{false};
    auto scanned = scan_volume_for_deleted(volume_of(sample_mft()), no_cancel, nullptr, 3);
    ASSERT_TRUE(scanned);
    std::vector<std::string> ids;
    for (const auto& item : scanned->result.items) ids.push_back(item.id);
    // The limit is applied before sorting: 26, 27 and 28 are the first three hits in the MFT, so
    // the lost d26 takes a place while the intact d32 is left out. Sorting then moves d26 to the
    // end.
    EXPECT_EQ(ids, (std::vector<std::string>{"d27", "d28", "d26"}));
    EXPECT_EQ(scanned->notes,
              std::vector<std::string>{"Hay más archivos borrados de los que se muestran (límite de resultados)."});
}

TEST(ScanVolumeForDeleted, ACancelIsSeenBeforeTheFirstBatch) {
    const std::atomic<bool> cancel{true};
    auto scanned = scan_volume_for_deleted(volume_of(sample_mft()), cancel, nullptr);
    ASSERT_FALSE(scanned);
    // The whole scan fails with the cancel error; no partial list is returned.
    EXPECT_EQ(scanned.error().error, RecoverError::cancelled());
}

}  // namespace
}  // namespace vd::recover
