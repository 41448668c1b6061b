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

namespace {

int subsampling_for(std::uint8_t quality) { return quality < 90 ? TJSAMP_420 : TJSAMP_444; }

// Baseline: no progressive flag.
constexpr int kJpegFlags = TJFLAG_FASTDCT | TJFLAG_NOREALLOC;

}  // namespace

bool JpegEncoder::reserve_output(std::uint32_t width, std::uint32_t height, int subsampling) {
    // One output buffer of the worst case for the largest image so far,
    // reused: a tile costs no allocation inside the encoder.
    const unsigned long worst = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsampling);
    if (worst == static_cast<unsigned long>(-1)) return false;
    if (worst > out_capacity_) {
        if (out_ != nullptr) tjFree(static_cast<unsigned char*>(out_));
        out_ = tjAlloc(static_cast<int>(worst));
        out_capacity_ = out_ != nullptr ? worst : 0;
    }
    return out_ != nullptr;
}

std::optional<std::vector<std::uint8_t>> JpegEncoder::encode(const std::uint8_t* pixels, std::uint32_t width,
                                                             std::uint32_t height, std::uint32_t pitch,
                                                             std::uint8_t quality) {
    if (handle_ == nullptr || width == 0 || height == 0) return std::nullopt;
    const int subsampling = subsampling_for(quality);
    if (!reserve_output(width, height, subsampling)) return std::nullopt;
    auto* out = static_cast<unsigned char*>(out_);
    unsigned long size = out_capacity_;
    const int rc = tjCompress2(static_cast<tjhandle>(handle_), pixels, static_cast<int>(width),
                               static_cast<int>(pitch), static_cast<int>(height), TJPF_BGRX, &out, &size,
                               subsampling, quality, kJpegFlags);
    if (rc != 0) return std::nullopt;
    return std::vector<std::uint8_t>(out, out + size);
}

bool JpegEncoder::load_band(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                            std::uint32_t pitch, std::uint8_t quality) {
    band_width_ = band_height_ = 0;
    if (handle_ == nullptr || width == 0 || height == 0) return false;
    const int subsampling = subsampling_for(quality);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        // The planes are padded to whole chroma samples; the encoder reads that padding.
        strides_[i] = tjPlaneWidth(i, w, subsampling);
        const int rows = tjPlaneHeight(i, h, subsampling);
        if (strides_[i] <= 0 || rows <= 0) return false;
        offsets_[i] = total;
        total += static_cast<std::size_t>(strides_[i]) * static_cast<std::size_t>(rows);
    }
    if (planes_.size() < total) planes_.resize(total);
    unsigned char* dst[3] = {planes_.data() + offsets_[0], planes_.data() + offsets_[1], planes_.data() + offsets_[2]};
    if (tjEncodeYUVPlanes(static_cast<tjhandle>(handle_), pixels, w, static_cast<int>(pitch), h, TJPF_BGRX, dst,
                          strides_, subsampling, kJpegFlags) != 0)
        return false;
    band_width_ = width;
    band_height_ = height;
    band_subsampling_ = subsampling;
    band_quality_ = quality;
    return true;
}

std::optional<std::vector<std::uint8_t>> JpegEncoder::encode_from_band(std::uint32_t x, std::uint32_t width) {
    if (band_width_ == 0 || width == 0 || x % 2 != 0 || x > band_width_ || width > band_width_ - x)
        return std::nullopt;
    if (!reserve_output(width, band_height_, band_subsampling_)) return std::nullopt;
    const std::size_t chroma_x = band_subsampling_ == TJSAMP_444 ? x : x / 2;
    const unsigned char* src[3] = {planes_.data() + offsets_[0] + x, planes_.data() + offsets_[1] + chroma_x,
                                   planes_.data() + offsets_[2] + chroma_x};
    auto* out = static_cast<unsigned char*>(out_);
    unsigned long size = out_capacity_;
    const int rc = tjCompressFromYUVPlanes(static_cast<tjhandle>(handle_), src, static_cast<int>(width), strides_,
                                           static_cast<int>(band_height_), band_subsampling_, &out, &size,
                                           band_quality_, kJpegFlags);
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
    std::vector<std::uint32_t> changed;  // the x of each changed tile in this row
    for (std::uint32_t y = 0; y < height; y += kTileSide) {
        const std::uint32_t h = std::min(kTileSide, height - y);
        changed.clear();
        for (std::uint32_t x = 0; x < width; x += kTileSide) {
            const std::uint32_t w = std::min(kTileSide, width - x);
            const std::size_t start = std::size_t{y} * stride + std::size_t{x} * 4;
            bool differs = complete;
            for (std::uint32_t r = 0; r < h && !differs; ++r) {
                const std::size_t at = start + r * stride;
                differs = std::memcmp(pixels.data() + at, previous_.data() + at, std::size_t{w} * 4) != 0;
            }
            if (differs) changed.push_back(x);
        }
        if (changed.empty()) continue;
        // The colours of the row's changed stretch are converted in one
        // pass, read in place through the screen's row pitch.
        const std::uint32_t first = changed.front();
        const std::uint32_t end = std::min(width, changed.back() + kTileSide);
        if (!encoder_.load_band(pixels.data() + std::size_t{y} * stride + std::size_t{first} * 4, end - first, h,
                                static_cast<std::uint32_t>(stride), quality_))
            continue;
        for (const std::uint32_t x : changed) {
            const std::uint32_t w = std::min(kTileSide, width - x);
            auto jpeg = encoder_.encode_from_band(x - first, w);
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

void encode_frame_message(std::uint32_t width, std::uint32_t height, const std::vector<Tile>& tiles,
                          std::vector<std::uint8_t>& out) {
    std::size_t total = 7;
    for (const auto& t : tiles) total += 12 + t.jpeg.size();
    out.resize(total);
    std::uint8_t* at = out.data();
    auto put16 = [&](std::uint32_t v) {
        *at++ = static_cast<std::uint8_t>(v >> 8);
        *at++ = static_cast<std::uint8_t>(v);
    };
    *at++ = 0x01;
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
        at = std::copy(t.jpeg.begin(), t.jpeg.end(), at);
    }
}

std::vector<std::uint8_t> encode_frame_message(std::uint32_t width, std::uint32_t height,
                                               const std::vector<Tile>& tiles) {
    std::vector<std::uint8_t> out;
    encode_frame_message(width, height, tiles, out);
    return out;
}

}  // namespace vd::remote
