/*
 * Checks how TileDiffer cuts a BGRX screen into JPEG tiles of at most 128x128, how
 * encode_frame_message packs tiles into bytes, and how frame rate and quality settings are
 * clamped. A differ remembers the frame it last accepted, so the order of the calls on one differ
 * decides what each returns: a first call only sets the baseline, and later calls report changes
 * against it. Geometry is compared through Box values, while picture content is compared with
 * files that TurboJPEG encodes directly from the same pixels.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "fakes.hpp"
#include "vd/remote/session.hpp"
#include "vd/remote/tiles.hpp"

namespace vd::remote {
namespace {

struct Box {
    std::uint16_t x, y, w, h;
    friend bool operator==(const Box&, const Box&) = default;
};

std::vector<Box> boxes(const std::vector<Tile>& tiles) {
    std::vector<Box> out;
    for (const auto& t : tiles) out.push_back({t.x, t.y, t.w, t.h});
    return out;
}

// TurboJPEG's own file of one image, fast DCT, the tiles' subsampling.
std::vector<std::uint8_t> turbojpeg(const std::uint8_t* pixels, int w, int h, int pitch, int quality) {
    tjhandle tj = tjInitCompress();
    // A null buffer with size 0 makes TurboJPEG allocate the output itself, so it must be released
    // with tjFree. A failed compression returns an empty vector, which callers must check.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> file;
    if (tjCompress2(tj, pixels, w, pitch, h, TJPF_BGRX, &out, &size, quality < 90 ? TJSAMP_420 : TJSAMP_444, quality,
                    TJFLAG_FASTDCT) == 0)
        file.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return file;
}

std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& jpeg) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    std::vector<std::uint8_t> out;
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0) {
        out.resize(std::size_t(w) * h * 4);
        // Pitch 0 means tightly packed rows of w * 4 bytes, matching the size reserved above. A
        // failed decode leaves the result empty.
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, 0, h, TJPF_BGRX, 0) != 0) out.clear();
    }
    tjDestroy(tj);
    return out;
}

int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // 256 is larger than any difference between two bytes, so a failed decode or a size mismatch
    // can never pass a tolerance check.
    if (a.empty() || a.size() != b.size()) return 256;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int{a[i]} - int{b[i]}));
    return most;
}

std::vector<std::uint8_t> screen(std::uint32_t w, std::uint32_t h) {
    test::ScreenState s;
    s.paint(w, h);
    return s.pixels;
}

TEST(TileDiffer, CutsTheScreenIntoTilesRowByRow) {
    struct Case {
        std::uint32_t w, h;
        std::size_t count;
        Box last;
    };
    // The counts round up per axis: 1920x1080 gives 15 columns by 9 rows, 135 tiles, and the last
    // starts at 14 * 128 = 1792 and 8 * 128 = 1024, leaving a height of 56.
    for (const auto& c : {Case{1920, 1080, 135, {1792, 1024, 128, 56}}, Case{1366, 768, 66, {1280, 640, 86, 128}},
                          Case{100, 50, 1, {0, 0, 100, 50}}}) {
        TileDiffer differ(65);
        auto tiles = differ.diff(screen(c.w, c.h), c.w, c.h, false);
        // Must stop the test on a mismatch, because back() and the indexing below rely on this
        // count.
        ASSERT_EQ(tiles.size(), c.count) << c.w << "x" << c.h;
        EXPECT_EQ(boxes(tiles).back(), c.last);
        // Row by row from the top, left to right, cut only at the right and bottom edges.
        std::size_t i = 0;
        for (std::uint32_t y = 0; y < c.h; y += 128)
            for (std::uint32_t x = 0; x < c.w; x += 128, ++i)
                EXPECT_EQ(boxes(tiles)[i], (Box{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                                static_cast<std::uint16_t>(std::min(128u, c.w - x)),
                                                static_cast<std::uint16_t>(std::min(128u, c.h - y))}));
    }
}

TEST(TileDiffer, SendsOnlyWhatChangedAndEverythingWhenForced) {
    TileDiffer differ(65);
    auto pixels = screen(300, 200);
    ASSERT_EQ(differ.diff(pixels, 300, 200, false).size(), 6u);
    EXPECT_TRUE(differ.diff(pixels, 300, 200, false).empty());

    // Changes the first byte of pixel (140, 150). Both coordinates divided by 128 give 1, so only
    // the tile at (128, 128) differs, and its height is the remaining 200 - 128 = 72.
    pixels[(150 * 300 + 140) * 4] ^= 0xFF;
    EXPECT_THAT(boxes(differ.diff(pixels, 300, 200, false)), ::testing::ElementsAre(Box{128, 128, 128, 72}));
    // The fourth byte is compared too: the buffer is what was captured.
    EXPECT_EQ(differ.diff(pixels, 300, 200, true).size(), 6u);

    // A new size makes the old frame unusable for comparison, so all 3 x 3 tiles come back without
    // forcing.
    auto bigger = screen(300, 300);
    EXPECT_EQ(differ.diff(bigger, 300, 300, false).size(), 9u);
}

TEST(TileDiffer, SwappingBuffersGivesTheSameTiles) {
    TileDiffer copying(65), swapping(65);
    auto first = screen(300, 200);
    auto second = first;
    second[(10 * 300 + 290) * 4 + 1] ^= 0x55;
    // The three rounds cover a full first frame, one changed tile, and an unchanged frame with no
    // tiles.
    for (const auto& pixels : {first, second, second}) {
        // diff_swap gets its own copy, so the frames of later rounds stay intact whatever it
        // leaves in the buffer.
        auto buffer = pixels;
        auto a = copying.diff(pixels, 300, 200, false);
        auto b = swapping.diff_swap(buffer, 300, 200, false);
        ASSERT_EQ(boxes(a), boxes(b));
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].jpeg, b[i].jpeg);
    }
    // The remembered frame is now the second one, so going back to the first changes just the tile
    // holding pixel (290, 10): column 2, x = 256, width 300 - 256 = 44.
    EXPECT_THAT(boxes(swapping.diff_swap(first, 300, 200, false)), ::testing::ElementsAre(Box{256, 0, 44, 128}));
}

TEST(TileDiffer, RefusesBadSizesAndKeepsThePreviousFrame) {
    TileDiffer differ(65);
    auto pixels = screen(300, 200);
    ASSERT_EQ(differ.diff(pixels, 300, 200, false).size(), 6u);
    EXPECT_TRUE(differ.diff(pixels, 0, 200, false).empty());
    EXPECT_TRUE(differ.diff(pixels, 300, 201, false).empty());  // buffer too short
    // The buffer has the right length for 16385x1, so it is the width itself that is refused.
    EXPECT_TRUE(differ.diff(std::vector<std::uint8_t>(16385 * 4), 16385, 1, false).empty());
    // Had a refused call dropped or replaced the remembered frame, six tiles would come back here.
    EXPECT_TRUE(differ.diff(pixels, 300, 200, false).empty());  // still the same frame
}

TEST(TileDiffer, TilesAreBaselineJpegsWithTheSubsamplingOfTheirQuality) {
    // 89 and 90 sit on either side of the switch from 4:2:0 to 4:4:4.
    for (auto [quality, sampling] : {std::pair{65, TJSAMP_420}, std::pair{89, TJSAMP_420}, std::pair{90, TJSAMP_444}}) {
        TileDiffer differ(static_cast<std::uint8_t>(quality));
        auto tiles = differ.diff(screen(100, 50), 100, 50, false);
        ASSERT_EQ(tiles.size(), 1u);
        tjhandle tj = tjInitDecompress();
        // sub starts at -1 because TJSAMP_444 is 0, so an unset value cannot pass for a real
        // sampling.
        int w = 0, h = 0, sub = -1, space = 0;
        ASSERT_EQ(tjDecompressHeader3(tj, tiles[0].jpeg.data(), tiles[0].jpeg.size(), &w, &h, &sub, &space), 0);
        tjDestroy(tj);
        EXPECT_EQ(w, 100);
        EXPECT_EQ(h, 50);
        EXPECT_EQ(sub, sampling) << quality;
        // SOF0: a baseline frame.
        const auto& j = tiles[0].jpeg;
        const std::uint8_t sof0[] = {0xFF, 0xC0};
        EXPECT_NE(std::search(j.begin(), j.end(), std::begin(sof0), std::end(sof0)), j.end());
    }
}

TEST(TileDiffer, EachTileIsTheJpegOfItsOwnPixels) {
    // Odd sides, both subsamplings, and a change that leaves the first tiles
    // of its row alone: the colours are converted per row of tiles, so each
    // tile must still come out as if it had been encoded by itself.
    for (auto [w, h, quality] : {std::tuple{301u, 203u, 65}, std::tuple{301u, 203u, 90}, std::tuple{1366u, 768u, 65},
                                        std::tuple{1366u, 768u, 90}, std::tuple{1366u, 768u, 96}}) {
        const auto q = static_cast<std::uint8_t>(quality);
        TileDiffer differ(q);
        auto pixels = screen(w, h);
        ASSERT_FALSE(differ.diff(pixels, w, h, false).empty());
        pixels[(std::size_t{150} * w + 140) * 4] ^= 0xFF;         // second tile of the second row
        pixels[(std::size_t{h - 1} * w + (w - 1)) * 4 + 2] ^= 0x0F;  // the last pixel
        auto tiles = differ.diff(pixels, w, h, false);
        ASSERT_EQ(tiles.size(), 2u) << w;
        for (const auto& t : tiles) {
            // The pointer starts at the tile's top-left pixel and the pitch stays that of the
            // whole screen, so TurboJPEG reads only this tile's pixels.
            auto expected = turbojpeg(pixels.data() + (std::size_t{t.y} * w + t.x) * 4, t.w, t.h, w * 4, quality);
            ASSERT_FALSE(expected.empty());
            const auto at = ::testing::Message() << w << "x" << h << " q" << quality << " tile " << t.x << "," << t.y;
            // Whole blocks give the same file. A partial block is padded from
            // the converted colours instead of the pixels: the same picture
            // within the rounding of the quantiser (a wrong plane would be off by far more).
            if (t.w % 16 == 0 && t.h % 16 == 0) EXPECT_EQ(t.jpeg, expected) << at;
            EXPECT_LE(max_difference(decode(t.jpeg), decode(expected)), 8) << at;
        }
    }
}

TEST(FrameMessage, LayoutIsBigEndianWithoutPadding) {
    Tile t{std::vector<std::uint8_t>(1000, 0xAB), 128, 256, 86, 56};
    auto m = encode_frame_message(1366, 768, {t});
    // 7 bytes of header (0x01, then width, height and tile count in two bytes each), 12 per tile
    // (x, y, w, h in two bytes each and a four-byte JPEG length), then the 1000 JPEG bytes.
    ASSERT_EQ(m.size(), 1019u);
    EXPECT_THAT(std::vector<std::uint8_t>(m.begin(), m.begin() + 19),
                ::testing::ElementsAre(0x01, 0x05, 0x56, 0x03, 0x00, 0x00, 0x01, 0x00, 0x80, 0x01, 0x00, 0x00, 0x56,
                                       0x00, 0x38, 0x00, 0x00, 0x03, 0xE8));
    EXPECT_EQ(encode_frame_message(5, 6, {}), (std::vector<std::uint8_t>{0x01, 0, 5, 0, 6, 0, 0}));
}

TEST(SessionSettings, FpsAndQualityAreClamped) {
    struct Fps {
        std::uint32_t fps;
        long ms;
    };
    // The interval is 1000 / fps cut to whole milliseconds, so 7 gives 142. A rate of 0 counts as
    // 1, which also avoids dividing by zero, and 50 is held to the 50 ms of 20 fps.
    for (auto [fps, ms] : {Fps{0, 1000}, Fps{1, 1000}, Fps{3, 333}, Fps{7, 142}, Fps{8, 125}, Fps{20, 50}, Fps{50, 50}})
        EXPECT_EQ(frame_interval(fps).count(), ms) << fps;
    // Quality is held to 10 through 95, with both ends and a neighbour inside the range passing
    // unchanged.
    for (auto [q, want] : {std::pair{5, 10}, std::pair{10, 10}, std::pair{11, 11}, std::pair{95, 95}, std::pair{100, 95}})
        EXPECT_EQ(tile_quality(static_cast<std::uint8_t>(q)), want) << q;
}

}  // namespace
}  // namespace vd::remote
