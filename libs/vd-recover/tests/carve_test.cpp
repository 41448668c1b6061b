// Carving over images built in memory: files of every format placed at
// sector starts among random bytes, and the edge cases of each rule.

#include <gtest/gtest.h>

#include <atomic>

#include "carve_fixtures.hpp"
#include "memory_source.hpp"
#include "vd/recover/carve.hpp"

namespace vd::recover {
namespace {

using test::Blob;

// What a file put into an image must come back as: its sector-aligned start, its exact bytes, and
// the extension and category the carver has to report.
struct Placed {
    std::uint64_t offset;
    Blob bytes;
    std::string ext;
    std::string category;
};

// Random bytes of `size` with each file copied in at its offset.
Blob build_image(std::uint64_t size, const std::vector<Placed>& files, std::uint32_t seed = 7) {
    Blob image = test::random_bytes(static_cast<std::size_t>(size), seed);
    // Nothing checks bounds here: offset plus length has to stay within `size`, and files must not
    // overlap, since a later one overwrites an earlier one.
    for (const auto& f : files) std::copy(f.bytes.begin(), f.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(f.offset));
    return image;
}

// Runs one carve to its end, with no progress callback and a cancel flag that stays false.
RecoverResult<CarveOutcome> carve_bytes(const Blob& image, CarveArea area = {}, CarveOptions options = {}) {
    auto source = test::memory_source(image);
    // An end of 0 stands for "not given" and becomes the image size; the start and the bitmap stay
    // as passed.
    if (area.end == 0) area.end = image.size();
    std::atomic<bool> cancel{false};
    return carve_area(source, area, options, cancel, nullptr);
}

Blob docx() {
    return test::make_zip({{"[Content_Types].xml", test::text_blob("<Types/>")},
                           {"word/document.xml", test::text_blob("<w:document>hola</w:document>")}});
}

// The list is in ascending offset order because hit i is compared with file i. The offsets are
// multiples of 512 but not all of 4096: 0x100200 is sector 2049, so a search stepping by 4 KiB
// would miss the 7z file. The JPEG at 0x3FFE00 has just its first 512 bytes before the 4 MiB mark.
TEST(CarveArea, FindsEveryFormatAmongRandomBytesWithIdenticalBytes) {
    std::vector<Placed> files = {
        {0x10000, test::make_jpeg(70'000, 1), "jpg", "imagen"},
        {0x30000, test::make_png(100, 2), "png", "imagen"},
        {0x50000, test::make_gif(30), "gif", "imagen"},
        {0x60000, test::make_pdf(false), "pdf", "documento"},
        {0x61000, docx(), "docx", "documento"},
        {0x70000, test::make_zip({{"a.txt", test::random_bytes(5000, 3)}}, "comentario"), "zip", "archivo comprimido"},
        {0x80000, test::make_mp4("isom", 300'000, 4), "mp4", "vídeo"},
        {0x100200, test::make_7z(40'000, 5), "7z", "archivo comprimido"},
        {0x120000, test::make_bmp(64, 64, 6), "bmp", "imagen"},
        {0x130000, test::make_wav(20'000, 8), "wav", "audio"},
        // Across the first 4 MiB window boundary.
        {0x3FFE00, test::make_jpeg(200'000, 9), "jpg", "imagen"},
        {0x480000, test::make_mp4("M4A ", 1000, 10), "m4a", "audio"},
        {0x490000, test::make_grey_jpeg(40, 30, 50), "jpg", "imagen"},
        {0x4A0000, test::make_mp4("qt  ", 1000, 11), "mov", "vídeo"},
    };
    const Blob image = build_image(6 * 1024 * 1024, files);
    auto out = carve_bytes(image);
    ASSERT_TRUE(out);
    // Equal counts make the indexing below valid and also show that the random bytes between the
    // files gave no hits of their own.
    ASSERT_EQ(out->ranges.size(), files.size());
    auto source = test::memory_source(image);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& r = out->ranges[i];
        SCOPED_TRACE(files[i].ext + " at " + std::to_string(files[i].offset));
        EXPECT_EQ(r.offset, files[i].offset);
        EXPECT_EQ(r.ext, files[i].ext);
        EXPECT_EQ(r.category, files[i].category);
        // Fatal, because `back` is sized from the reported size and then compared whole with the
        // original file.
        ASSERT_EQ(r.size, files[i].bytes.size());
        Blob back(r.size);
        ASSERT_TRUE(device_read_at(*source, r.offset, back));
        EXPECT_EQ(back, files[i].bytes);
    }
    EXPECT_TRUE(out->notes.empty());
}

// One format rule: a file, and either the size it must be found with or no hit at all, in which
// case `ext` is not looked at.
struct RuleCase {
    const char* what;
    Blob file;
    std::optional<std::uint64_t> size;  // none: no hit
    std::string ext;
};

// The segment lengths are consistent, so a walk over them reaches the end marker without meeting a
// frame header. A length counts its own two bytes: 0x50 is followed by 0x4E bytes of filler, and
// 0x40 by 0x3E. The whole is 6 + 78 + 4 + 62 + 2 = 152 bytes.
Blob jpeg_without_frame() {
    Blob b{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x50};
    b.resize(b.size() + 0x4E, 'x');
    b.insert(b.end(), {0xFF, 0xE1, 0x00, 0x40});
    b.resize(b.size() + 0x3E, 'y');
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A PNG with no image data chunk: 8 bytes of signature, 25 for IHDR (13 of data plus length, type
// and CRC) and 12 for the empty IEND make 45.
Blob tiny_png() {
    Blob b;
    test::put(b, "\x89PNG\r\n\x1a\n");
    Blob ihdr{0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};
    test::png_chunk(b, "IHDR", ihdr);
    test::png_chunk(b, "IEND", {});
    return b;
}

Blob zip64_marker() {
    Blob b = test::make_zip({{"a.txt", test::random_bytes(300, 1)}});
    // The end record's central-directory offset says "look in the ZIP64 record".
    const std::size_t end = b.size() - 22;
    // The end record is the last 22 bytes only because this archive has no comment. Its 4-byte
    // offset field starts at byte 16 and becomes 0xFFFFFFFF.
    for (int k = 0; k < 4; ++k) b[end + 16 + k] = 0xFF;
    return b;
}

// Rewrites the little-endian size at byte 4 of a WAV. That field leaves out the first 8 bytes of
// the file, so 56 means a file of 64 bytes, which the table expects to be found, and 40 means one
// of 48, which must be refused.
Blob riff_size(std::uint32_t field) {
    Blob b = test::make_wav(200, 3);
    for (int k = 0; k < 4; ++k) b[4 + k] = static_cast<std::uint8_t>(field >> (8 * k));
    return b;
}

std::vector<RuleCase> rule_cases() {
    const Blob pdf_updated = test::make_pdf(true);
    // Also holds the manifest entry that makes the archive below a jar, so it checks that apk wins
    // when both would fit.
    const Blob apk = test::make_zip({{"AndroidManifest.xml", test::text_blob("<manifest/>")},
                                     {"META-INF/MANIFEST.MF", test::text_blob("Manifest-Version: 1.0\n")},
                                     {"classes.dex", test::random_bytes(200, 4)}});
    const Blob jar = test::make_zip({{"META-INF/MANIFEST.MF", test::text_blob("Manifest-Version: 1.0\n")}});
    const Blob xlsx = test::make_zip({{"[Content_Types].xml", test::text_blob("<Types/>")},
                                      {"xl/workbook.xml", test::text_blob("<workbook/>")}});
    const Blob commented = test::make_zip({{"a.txt", test::random_bytes(100, 2)}}, "un comentario al final");
    return {
        {"jpeg without a frame header", jpeg_without_frame(), std::nullopt, ""},
        {"png of 45 bytes", tiny_png(), std::nullopt, ""},
        {"pdf with an incremental update", pdf_updated, pdf_updated.size(), "pdf"},
        {"zip comment counted", commented, commented.size(), "zip"},
        {"zip64 end record refused", zip64_marker(), std::nullopt, ""},
        {"word document", docx(), docx().size(), "docx"},
        {"spreadsheet", xlsx, xlsx.size(), "xlsx"},
        {"android package with a manifest", apk, apk.size(), "apk"},
        {"java archive", jar, jar.size(), "jar"},
        {"mp4 without moov", test::make_mp4("isom", 2000, 1, false), std::nullopt, ""},
        {"quicktime", test::make_mp4("qt  ", 2000, 1), test::make_mp4("qt  ", 2000, 1).size(), "mov"},
        {"heic", test::make_mp4("heic", 2000, 1), test::make_mp4("heic", 2000, 1).size(), "heic"},
        {"riff size 40", riff_size(40), std::nullopt, ""},
        {"riff size 56", riff_size(56), 64, "wav"},
        {"bmp with reserved bytes set", [] { Blob b = test::make_bmp(8, 8, 1); b[6] = 1; return b; }(), std::nullopt, ""},
        {"7z next header of 0 bytes", [] { Blob b = test::make_7z(100, 1); for (int k = 0; k < 8; ++k) b[20 + k] = 0; return b; }(),
         std::nullopt, ""},
        {"gif with a bad block", [] { Blob b = test::make_gif(1); b[b.size() - 1] = 0x55; return b; }(), std::nullopt, ""},
    };
}

TEST(CarveRules, EdgeCasesOfEachFormat) {
    for (const auto& c : rule_cases()) {
        SCOPED_TRACE(c.what);
        // The file at sector 1 of zero bytes; zeros never pass the filter.
        Blob image(512, 0);
        image.insert(image.end(), c.file.begin(), c.file.end());
        // Zeros after the file keep the area going past it, so the size has to come from the
        // file's own structure and not from where the area stops.
        image.resize(image.size() + 4096, 0);
        auto out = carve_bytes(image);
        ASSERT_TRUE(out);
        if (!c.size) {
            // The streamed text is evaluated only when the expectation fails, and then there is a
            // first hit to name.
            EXPECT_TRUE(out->ranges.empty()) << out->ranges.size() << " hits, first " << out->ranges[0].ext;
            continue;
        }
        ASSERT_EQ(out->ranges.size(), 1u);
        EXPECT_EQ(out->ranges[0].offset, 512u);
        EXPECT_EQ(out->ranges[0].size, *c.size);
        EXPECT_EQ(out->ranges[0].ext, c.ext);
    }
}

// The JPEG starts at byte 1024 and its last byte is the last of the area. Ending the area one byte
// earlier cuts the two-byte end marker in half, and the file must then not be reported.
TEST(CarveArea, JpegEndingExactlyAtTheAreaEndIsFound) {
    const Blob jpeg = test::make_jpeg(3000, 2);
    Blob image(1024, 0);
    image.insert(image.end(), jpeg.begin(), jpeg.end());
    auto out = carve_bytes(image);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->ranges.size(), 1u);
    EXPECT_EQ(out->ranges[0].size, jpeg.size());
    // One byte short of the area and its end marker is gone.
    out = carve_bytes(image, {0, image.size() - 1, {}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->ranges.empty());
}

// The JPEG starts at byte 612, between the sector starts 512 and 1024. It is whole, yet must not
// be reported.
TEST(CarveArea, FileStartingInsideASectorIsNotFound) {
    const Blob jpeg = test::make_jpeg(3000, 2);
    Blob image(512 + 100, 0);
    image.insert(image.end(), jpeg.begin(), jpeg.end());
    image.resize(image.size() + 1024, 0);
    auto out = carve_bytes(image);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->ranges.empty());
}

TEST(CarveArea, BitmapSkipsFilesStartingOnClustersInUse) {
    // Clusters of 4 KiB from byte 0: cluster 1 in use, the rest free.
    const Blob jpeg = test::make_jpeg(9000, 3);
    std::vector<Placed> files = {{4096, jpeg, "jpg", "imagen"}, {16384, jpeg, "jpg", "imagen"}};
    const Blob image = build_image(64 * 1024, files);
    // Bits count from the lowest: 0x02 sets bit 1, so bytes 4096 to 8191 are in use. The cluster
    // of the start decides: the first JPEG runs on into free clusters but is skipped, while the
    // copy at 16384 starts in cluster 4 and is found.
    const std::vector<std::uint8_t> bits{0x02, 0x00};
    auto out = carve_bytes(image, {0, image.size(), BitmapView{bits, 0, 4096}});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->ranges.size(), 1u);
    EXPECT_EQ(out->ranges[0].offset, 16384u);

    // Every cluster in use: nothing is even read.
    const std::vector<std::uint8_t> full{0xFF, 0xFF};
    out = carve_bytes(image, {0, image.size(), BitmapView{full, 0, 4096}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->ranges.empty());
}

// Reaching the limit is not an error: of the five bitmaps the outcome keeps three, with exactly
// one note.
TEST(CarveArea, StopsAtTheHitLimitWithItsNote) {
    std::vector<Placed> files;
    for (int i = 0; i < 5; ++i) files.push_back({std::uint64_t(i) * 8192, test::make_bmp(8, 8, i), "bmp", "imagen"});
    Blob image = build_image(64 * 1024, files);
    auto out = carve_bytes(image, {}, CarveOptions{3});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ranges.size(), 3u);
    EXPECT_EQ(out->notes, std::vector<std::string>{std::string(carve_limit_note)});
}

TEST(CarveArea, CancelAndProgress) {
    const Blob image(9 * 1024 * 1024, 0);
    auto source = test::memory_source(image);
    std::atomic<bool> cancel{true};
    auto out = carve_area(source, {0, image.size(), {}}, {}, cancel, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, RecoverErrorKind::cancelled);

    cancel = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    out = carve_area(source, {100, image.size(), {}}, {}, cancel,
                     [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); });
    ASSERT_TRUE(out);
    const std::uint64_t total = image.size() - 512;  // start rounded up to a sector
    const std::uint64_t w = carve_window_size;
    // `done` counts from the rounded start, not from the start of the image. With 4 MiB windows
    // over 9436672 bytes the calls give 0, 4194304, 8388608 and then the total, since the last
    // window is a short one.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, total}, {w, total}, {2 * w, total}, {total, total}}));
}

// The id keeps the index as given, while the name counts from 1 and is padded to five digits: 41
// gives c41 and 00042. The padding is a minimum, so index 123455 gives 123456 uncut.
TEST(CarvedItem, TextsOfAHit) {
    const auto item = carved_item(41, {"jpg", "imagen", 123456, 2048});
    EXPECT_EQ(item.id, "c41");
    EXPECT_EQ(item.name, "recuperado-00042.jpg");
    EXPECT_EQ(item.path, "(sin nombre original) posición 123456");
    EXPECT_EQ(item.size, 2048u);
    EXPECT_EQ(item.health, "unknown");
    EXPECT_EQ(item.category, "imagen");
    EXPECT_FALSE(item.mtime);
    EXPECT_EQ(item.note, std::string(carve_item_note));
    EXPECT_EQ(carved_item(123455, {"zip", "", 0, 64}).name, "recuperado-123456.zip");
}

// Zeros hold no NTFS boot sector, so there is no cluster bitmap to go by. The start 1000 is
// rounded up to the sector at 1024, and the end, 1000 + 1048576, is cut to the 65536 bytes of the
// source.
TEST(PlanCarveArea, NotNtfsScansTheGivenRangeWithTheNote) {
    const Blob image(64 * 1024, 0);
    auto source = test::memory_source(image);
    ipc::Source where;
    where.kind = ipc::SourceKind::image;
    where.offset = 1000;
    where.size = 1u << 20;  // past the end: clipped
    const auto plan = plan_carve_area(source, where);
    EXPECT_EQ(plan.area.start, 1024u);
    EXPECT_EQ(plan.area.end, image.size());
    EXPECT_FALSE(plan.area.bitmap);
    EXPECT_EQ(plan.notes, std::vector<std::string>{std::string(carve_whole_area_note)});
}

}  // namespace
}  // namespace vd::recover
