#pragma once
// The screen as tiles of 128 × 128 pixels: which changed since the previous
// frame, each changed one as its own JPEG, and the frame message that
// carries them (all numbers big-endian).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vd::remote {

inline constexpr std::uint32_t kTileSide = 128;
inline constexpr std::uint32_t kMaxScreenSide = 16384;

struct Tile {
    std::vector<std::uint8_t> jpeg;  // a complete JPEG file
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
};

// Baseline JPEGs of blue-green-red-x pixels (libjpeg-turbo), 4:2:0 below
// quality 90 and 4:4:4 from 90 up, for images side by side in one band of
// rows: the colours are converted once for the whole band, at its full
// width, then each image is compressed from the converted planes. The
// quantisation and Huffman tables are made once and copied into each file.
// A file is byte for byte what libjpeg-turbo's tjCompress2 (fast DCT) makes
// of that image when its sides are multiples of 16; otherwise only the
// padding of its last blocks differs. One per thread.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // `pitch` is the distance in bytes between the starts of two rows.
    bool load_band(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                   std::uint8_t quality);
    // One complete JPEG of the loaded band's columns [x, x + width); `x` must be even.
    std::optional<std::vector<std::uint8_t>> encode_from_band(std::uint32_t x, std::uint32_t width);

private:
    struct Compressor;  // libjpeg's, kept from image to image
    std::unique_ptr<Compressor> compressor_;
    void* converter_ = nullptr;  // TurboJPEG's, for the colours

    // The loaded band: Y, Cb and Cr planes in one reused buffer, each row
    // padded to whole blocks with copies of its last sample.
    std::vector<std::uint8_t> planes_;
    int strides_[3] = {};
    int widths_[3] = {};
    int heights_[3] = {};
    std::size_t offsets_[3] = {};
    std::uint32_t band_width_ = 0;
    std::uint32_t band_height_ = 0;
    int band_subsampling_ = 0;
};

class TileDiffer {
public:
    explicit TileDiffer(std::uint8_t quality) : quality_(quality) {}

    // The changed tiles, row by row from the top; every tile when `force`,
    // on the first frame and after a change of size. A size outside
    // 1..16384 or a short buffer gives none and keeps the previous frame.
    std::vector<Tile> diff(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                           bool force);
    // The same, keeping `pixels` as the previous frame by swapping buffers:
    // `pixels` comes back holding the older frame's buffer, to capture into.
    std::vector<Tile> diff_swap(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                                bool force);

private:
    // The changed tiles; false when the frame is refused as it stands.
    bool compare(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, bool force,
                 std::vector<Tile>& tiles);

    std::vector<std::uint8_t> previous_;
    std::uint32_t previous_width_ = 0;
    std::uint32_t previous_height_ = 0;
    std::uint8_t quality_;
    JpegEncoder encoder_;
};

inline std::vector<Tile> diff_tiles(TileDiffer& differ, std::span<const std::uint8_t> pixels, std::uint32_t width,
                                    std::uint32_t height, bool force) {
    return differ.diff(pixels, width, height, force);
}

// 0x01, width, height, tile count, then each tile's x, y, w, h, JPEG length
// and JPEG bytes.
std::vector<std::uint8_t> encode_frame_message(std::uint32_t width, std::uint32_t height,
                                               const std::vector<Tile>& tiles);
// The same into `out`, replacing what it held: a loop that keeps one buffer
// allocates nothing per frame.
void encode_frame_message(std::uint32_t width, std::uint32_t height, const std::vector<Tile>& tiles,
                          std::vector<std::uint8_t>& out);

}  // namespace vd::remote
