// The rules of the deleted-file scan: categories, grading against the volume
// bitmap, path rebuilding through the directory map, and the order.

#include <gtest/gtest.h>

#include <algorithm>

#include "vd/recover/mft_scan.hpp"

namespace vd::recover {
namespace {

TEST(CategoryForName, ByTheLastExtension) {
    struct Case {
        std::string_view name, category;
    };
    const Case cases[] = {
        {"FOTO.JPG", "imagen"},      {"a.heic", "imagen"},        {"informe.docx", "documento"},
        {"notas.md", "documento"},   {"clip.webm", "vídeo"},      {"voz.m4a", "audio"},
        {"copia.tar.gz", "archivo comprimido"},                   {"app.apk", "archivo comprimido"},
        {"sin_punto", "otro"},       {"fin.", "otro"},            {"programa.exe", "otro"},
        {".jpg", "imagen"},          {"jpg", "otro"},
    };
    for (const Case& c : cases) EXPECT_EQ(category_for_name(c.name), c.category) << c.name;
}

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
    std::stable_sort(entries.begin(), entries.end(), compare_recover_items);
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(e.path);
    EXPECT_EQ(order, (std::vector<std::string>{"docs", "docs\\A.txt", "Docs\\a.txt", "Z\\x", "ÁRBOL", "b", "a"}));
}

}  // namespace
}  // namespace vd::recover
