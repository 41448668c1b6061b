#include "vd/remote/tiles.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace vd::remote {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
    if (out_ != nullptr) tjFree(static_cast<unsigned char*>(out_));
}

std::optional<std::vector<std::uint8_t>> JpegEncoder::encode(const std::uint8_t* pixels, std::uint32_t width,
                                                             std::uint32_t height, std::uint32_t pitch,
                                                             std::uint8_t quality) {
    if (handle_ == nullptr || width == 0 || height == 0) return std::nullopt;
    const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
    // One output buffer of the worst case for the largest image so far,
    // reused: a tile costs no allocation inside the encoder.
    const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsampling);
    if (worst == static_cast<unsigned long>(-1)) return std::nullopt;
    if (worst > out_capacity_) {
        if (out_ != nullptr) tjFree(static_cast<unsigned char*>(out_));
        out_ = tjAlloc(static_cast<int>(worst));
        out_capacity_ = out_ != nullptr ? worst : 0;
        if (out_ == nullptr) return std::nullopt;
    }
    auto* out = static_cast<unsigned char*>(out_);
    unsigned long size = out_capacity_;
    // Baseline: no progressive flag.
    const int rc = tjCompress2(static_cast<tjhandle>(handle_), pixels, static_cast<int>(width),
                               static_cast<int>(pitch), static_cast<int>(height), TJPF_BGRX, &out, &size,
                               subsampling, quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    if (rc != 0) return std::nullopt;
    return std::vector<std::uint8_t>(out, out + size);
}

bool TileDiffer::compare(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, bool force,
                         std::vector<Tile>& tiles) {
    if (width == 0 || height == 0 || width > kMaxScreenSide || height > kMaxScreenSide) return false;
    const std::size_t stride = std::size_t{width} * 4;
    const std::size_t length = stride * height;
    if (pixels.size() < length) return false;

    const bool complete = force || width != previous_width_ || height != previous_height_ ||
                          previous_.size() != length;
    for (std::uint32_t y = 0; y < height; y += kTileSide) {
        const std::uint32_t h = std::min(kTileSide, height - y);
        for (std::uint32_t x = 0; x < width; x += kTileSide) {
            const std::uint32_t w = std::min(kTileSide, width - x);
            const std::size_t start = std::size_t{y} * stride + std::size_t{x} * 4;
            bool changed = complete;
            for (std::uint32_t r = 0; r < h && !changed; ++r) {
                const std::size_t at = start + r * stride;
                changed = std::memcmp(pixels.data() + at, previous_.data() + at, std::size_t{w} * 4) != 0;
            }
            if (!changed) continue;
            // The encoder reads the tile in place through the screen's row pitch.
            auto jpeg = encoder_.encode(pixels.data() + start, w, h, static_cast<std::uint32_t>(stride), quality_);
            if (!jpeg) continue;
            tiles.push_back(Tile{std::move(*jpeg), static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                 static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)});
        }
    }
    return true;
}

std::vector<Tile> TileDiffer::diff(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                   bool force) {
    std::vector<Tile> tiles;
    if (!compare(pixels, width, height, force, tiles)) return tiles;
    const std::size_t length = std::size_t{width} * 4 * height;
    previous_.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(length));
    previous_width_ = width;
    previous_height_ = height;
    return tiles;
}

std::vector<Tile> TileDiffer::diff_swap(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                                        bool force) {
    std::vector<Tile> tiles;
    if (!compare(pixels, width, height, force, tiles)) return tiles;
    const std::size_t length = std::size_t{width} * 4 * height;
    if (pixels.size() == length) {
        previous_.swap(pixels);
    } else {
        previous_.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(length));
    }
    previous_width_ = width;
    previous_height_ = height;
    return tiles;
}

std::vector<std::uint8_t> encode_frame_message(std::uint32_t width, std::uint32_t height,
                                               const std::vector<Tile>& tiles) {
    std::size_t total = 7;
    for (const auto& t : tiles) total += 12 + t.jpeg.size();
    std::vector<std::uint8_t> out;
    out.reserve(total);
    auto put16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    out.push_back(0x01);
    put16(width & 0xFFFF);
    put16(height & 0xFFFF);
    put16(static_cast<std::uint32_t>(tiles.size()) & 0xFFFF);
    for (const auto& t : tiles) {
        put16(t.x);
        put16(t.y);
        put16(t.w);
        put16(t.h);
        const auto len = static_cast<std::uint32_t>(t.jpeg.size());
        put16(len >> 16);
        put16(len & 0xFFFF);
        out.insert(out.end(), t.jpeg.begin(), t.jpeg.end());
    }
    return out;
}

}  // namespace vd::remote
