#pragma once
// Turning an image in the server's own pixel format into the session's
// blue, green, red, spare layout.

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

namespace vd::remote::x11 {

// The 8-bit blue, green and red of every pixel value of a colour-mapped
// visual, read from the server's colormap once per frame.
struct Palette {
    std::vector<std::uint8_t> bgr;  // 3 bytes per pixel value
};

// How pixel values of the screen's visual become colours: through the
// visual's masks (TrueColor and DirectColor) or through a palette.
struct PixelFormat {
    bool masked = true;
    unsigned long red_mask = 0, green_mask = 0, blue_mask = 0;
    const Palette* palette = nullptr;  // when not masked
};

// Writes image's width × height pixels to out (width × height × 4 bytes),
// every byte of it.
void convert_image(const XImage& image, const PixelFormat& format, std::uint8_t* out);

}  // namespace vd::remote::x11
