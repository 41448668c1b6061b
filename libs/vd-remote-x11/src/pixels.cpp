#include "pixels.hpp"

#include <X11/Xutil.h>

#include <array>
#include <bit>
#include <cstring>

namespace vd::remote::x11 {
namespace {

// One colour channel of a masked visual: the pixel bits it takes and the
// 8-bit value of each, scaled the way the server scales them for its own
// colormap queries (v · 65535 / max, top 8 bits).
struct Channel {
    unsigned shift = 0;
    unsigned long max = 0;
    std::array<std::uint8_t, 256> scale{};  // for channels of up to 8 bits
    bool wide = false;                      // more than 8 bits: shifted down

    explicit Channel(unsigned long mask) {
        if (mask == 0) return;
        shift = static_cast<unsigned>(std::countr_zero(mask));
        max = mask >> shift;
        const int bits = std::bit_width(max);
        wide = bits > 8;
        if (!wide)
            for (unsigned long v = 0; v <= max; ++v)
                scale[v] = static_cast<std::uint8_t>(((v * 65535) / max) >> 8);
    }
    std::uint8_t operator()(unsigned long pixel) const {
        if (max == 0) return 0;
        const unsigned long v = (pixel >> shift) & max;
        if (!wide) return scale[v];
        return static_cast<std::uint8_t>(v >> (std::bit_width(max) - 8));
    }
};

bool is_native_bgrx(const XImage& image, const PixelFormat& format) {
    return format.masked && image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           format.red_mask == 0xff0000 && format.green_mask == 0xff00 && format.blue_mask == 0xff;
}

}  // namespace

void convert_image(const XImage& image, const PixelFormat& format, std::uint8_t* out) {
    const auto width = static_cast<std::size_t>(image.width);
    const auto height = static_cast<std::size_t>(image.height);
    const auto* data = reinterpret_cast<const std::uint8_t*>(image.data);
    if (is_native_bgrx(image, format)) {
        // The usual 24/32-bit little-endian screen already is the layout we
        // send; only the row padding goes.
        for (std::size_t y = 0; y < height; ++y)
            std::memcpy(out + y * width * 4, data + y * static_cast<std::size_t>(image.bytes_per_line), width * 4);
        return;
    }
    // Anything else goes through Xlib's own pixel reader, which knows every
    // depth, bit order and byte order the protocol allows.
    auto& img = const_cast<XImage&>(image);
    if (format.masked) {
        const Channel red(format.red_mask), green(format.green_mask), blue(format.blue_mask);
        for (std::size_t y = 0; y < height; ++y) {
            std::uint8_t* row = out + y * width * 4;
            for (std::size_t x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(&img, static_cast<int>(x), static_cast<int>(y));
                row[x * 4 + 0] = blue(pixel);
                row[x * 4 + 1] = green(pixel);
                row[x * 4 + 2] = red(pixel);
                row[x * 4 + 3] = 0;
            }
        }
        return;
    }
    const auto& bgr = format.palette->bgr;
    const std::size_t entries = bgr.size() / 3;
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = out + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(&img, static_cast<int>(x), static_cast<int>(y));
            if (pixel < entries) std::memcpy(row + x * 4, bgr.data() + pixel * 3, 3);
            else std::memset(row + x * 4, 0, 3);
            row[x * 4 + 3] = 0;
        }
    }
}

}  // namespace vd::remote::x11
