// The X capturer against a private Xvfb: what it returns is what a window
// of ours drew, on every visual and with or without shared memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

#include "vd/remote/x11/devices.hpp"
#include "vd/test/scoped_env.hpp"

// Xlib last: its macros (None, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "xvfb.hpp"

namespace vd::remote::x11 {
namespace {

using test::TestWindow;
using test::Xvfb;

struct Rgb {
    std::uint8_t r, g, b;
};

// Colours every visual shows exactly: the corners of the colour cube on
// small depths, a spread of values where 8 bits per channel are there.
std::vector<Rgb> palette_for(int depth) {
    std::vector<Rgb> colours;
    if (depth >= 24) {
        for (int i = 0; i < 64; ++i)
            colours.push_back({static_cast<std::uint8_t>(i * 37 + 5), static_cast<std::uint8_t>(i * 91 + 17),
                               static_cast<std::uint8_t>(255 - i * 13)});
    } else {
        for (int i = 0; i < 8; ++i)
            colours.push_back({static_cast<std::uint8_t>(i & 1 ? 255 : 0), static_cast<std::uint8_t>(i & 2 ? 255 : 0),
                               static_cast<std::uint8_t>(i & 4 ? 255 : 0)});
    }
    return colours;
}

// Which colour of the palette pixel (x, y) of the pattern has; uneven in
// both directions, so a swapped row, column or channel shows.
std::size_t pattern_index(unsigned x, unsigned y, std::size_t colours) {
    return (x * 7 + y * 13 + (x * y) % 5) % colours;
}

// Draws the pattern into the window with XPutImage, in the window's own
// pixel values, and waits until the server has it.
void draw_pattern(TestWindow& window, unsigned width, unsigned height, const std::vector<Rgb>& colours) {
    Display* display = window.display();
    const int screen = DefaultScreen(display);
    std::vector<unsigned long> pixels;
    for (const Rgb& c : colours) {
        XColor colour{};
        colour.red = static_cast<unsigned short>(c.r * 257);
        colour.green = static_cast<unsigned short>(c.g * 257);
        colour.blue = static_cast<unsigned short>(c.b * 257);
        ASSERT_TRUE(XAllocColor(display, DefaultColormap(display, screen), &colour));
        pixels.push_back(colour.pixel);
    }
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                 ZPixmap, 0, nullptr, width, height, 32, 0);
    ASSERT_NE(image, nullptr);
    image->data = static_cast<char*>(calloc(static_cast<std::size_t>(image->bytes_per_line) * height, 1));
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            XPutPixel(image, static_cast<int>(x), static_cast<int>(y), pixels[pattern_index(x, y, colours.size())]);
    XPutImage(display, window.window(), DefaultGC(display, screen), image, 0, 0, 0, 0, width, height);
    XSync(display, False);
    XDestroyImage(image);
}

struct CaptureCase {
    const char* name;
    const char* screen;
    bool server_shm;  // the server offers MIT-SHM
    bool use_shm;     // the capturer may use it
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class CaptureVisual : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureVisual, ReturnsWhatTheWindowDrew) {
    const CaptureCase& c = GetParam();
    Xvfb server({.screen = c.screen, .shared_memory = c.server_shm});
    ASSERT_TRUE(server.started());
    constexpr int left = 37, top = 21;
    constexpr unsigned width = 203, height = 97;  // odd sizes catch row padding
    TestWindow window(server.display(), left, top, width, height);
    ASSERT_NE(window.display(), nullptr);
    const auto colours = palette_for(DefaultDepth(window.display(), DefaultScreen(window.display())));
    draw_pattern(window, width, height, colours);

    auto capturer = new_screen_capturer({.display = server.display(), .shared_memory = c.use_shm});
    const ScreenSize size = capturer->size();
    auto frame = capturer->capture();
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(size, (ScreenSize{frame->width, frame->height}));
    ASSERT_EQ(frame->pixels.size(), std::size_t{frame->width} * frame->height * 4);

    std::size_t wrong = 0;
    std::string first;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const Rgb want = colours[pattern_index(x, y, colours.size())];
            const std::uint8_t* got = &frame->pixels[((top + y) * std::size_t{frame->width} + left + x) * 4];
            if (got[0] != want.b || got[1] != want.g || got[2] != want.r) {
                if (wrong++ == 0)
                    first = "(" + std::to_string(x) + "," + std::to_string(y) + ") bgr " + std::to_string(got[0]) + " " +
                            std::to_string(got[1]) + " " + std::to_string(got[2]) + " instead of " +
                            std::to_string(want.b) + " " + std::to_string(want.g) + " " + std::to_string(want.r);
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << "first: " << first;
    // Into a buffer handed back full of old bytes, the same screen comes out.
    Frame reused{1, 1, std::vector<std::uint8_t>(frame->pixels.size(), 0xAB)};
    ASSERT_TRUE(capturer->capture_into(reused).has_value());
    EXPECT_EQ(reused.width, frame->width);
    EXPECT_EQ(reused.height, frame->height);
    EXPECT_TRUE(reused.pixels == frame->pixels);
    // Outside the window the screen is the server's black root.
    const std::uint8_t* corner = &frame->pixels[((top + height + 3) * std::size_t{frame->width} + 2) * 4];
    EXPECT_EQ(corner[0] | corner[1] | corner[2], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, CaptureVisual,
    ::testing::Values(CaptureCase{"Depth24SharedMemory", "640x480x24", true, true},
                      CaptureCase{"Depth24GetImage", "640x480x24", true, false},
                      CaptureCase{"Depth24ServerWithoutShm", "640x480x24", false, true},
                      CaptureCase{"Depth16", "640x480x16", true, true},
                      CaptureCase{"Depth16GetImage", "640x480x16", true, false},
                      CaptureCase{"Depth15", "640x480x15", true, true},
                      CaptureCase{"Depth8Palette", "640x480x8", true, true},
                      CaptureCase{"Depth8PaletteGetImage", "640x480x8", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Shrinks the screen through RandR the way `xrandr --fb` does: the one
// output off, then the new size. False when the server cannot.
bool resize_screen(const std::string& display_name, int width, int height) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    const Window root = DefaultRootWindow(display);
    int event = 0, error = 0, min_w = 0, min_h = 0, max_w = 0, max_h = 0;
    bool done = false;
    if (XRRQueryExtension(display, &event, &error) &&
        XRRGetScreenSizeRange(display, root, &min_w, &min_h, &max_w, &max_h) && width >= min_w && width <= max_w &&
        height >= min_h && height <= max_h) {
        if (XRRScreenResources* resources = XRRGetScreenResources(display, root)) {
            for (int i = 0; i < resources->ncrtc; ++i)
                XRRSetCrtcConfig(display, resources, resources->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0,
                                 nullptr, 0);
            XRRFreeScreenResources(resources);
            XRRSetScreenSize(display, root, width, height, width / 4, height / 4);
            XSync(display, False);
            done = true;
        }
    }
    XCloseDisplay(display);
    return done;
}

TEST(Capture, FollowsAResolutionChangeAtTheNextCapture) {
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "shared memory" : "XGetImage");
        Xvfb server({.screen = "1024x768x24"});
        ASSERT_TRUE(server.started());
        auto capturer = new_screen_capturer({.display = server.display(), .shared_memory = shm});
        auto before = capturer->capture();
        ASSERT_TRUE(before.has_value()) << before.error();
        EXPECT_EQ(before->width, 1024u);
        EXPECT_EQ(before->height, 768u);
        const int width = shm ? 800 : 640, height = shm ? 600 : 480;
        if (!resize_screen(server.display(), width, height)) GTEST_SKIP() << "este Xvfb no cambia de tamaño";
        EXPECT_EQ(capturer->size(), (ScreenSize{static_cast<unsigned>(width), static_cast<unsigned>(height)}));
        auto after = capturer->capture();
        ASSERT_TRUE(after.has_value()) << after.error();
        EXPECT_EQ(after->width, static_cast<unsigned>(width));
        EXPECT_EQ(after->height, static_cast<unsigned>(height));
        EXPECT_EQ(after->pixels.size(), std::size_t(width) * height * 4);
    }
}

TEST(Capture, WithoutADisplayFailsWithItsText) {
    vd::test::ScopedEnv no_display("DISPLAY", nullptr);
    struct Case {
        std::string display;
        const char* text;
    };
    const Case cases[] = {
        {"", "no hay pantalla que capturar"},
        // A display nobody serves: named, but not reachable.
        {"unix:/nonexistent/veldrin-x11", "no se pudo acceder a la pantalla"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        auto capturer = new_screen_capturer({.display = c.display});
        EXPECT_EQ(capturer->size(), (ScreenSize{0, 0}));
        for (int i = 0; i < 2; ++i) {
            auto frame = capturer->capture();
            ASSERT_FALSE(frame.has_value());
            EXPECT_EQ(frame.error(), c.text);
        }
    }
}

TEST(Capture, SurvivesTheServerGoingAwayAndReconnects) {
    for (bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "shared memory" : "XGetImage");
        // A display number far above those servers pick for themselves, so
        // no other test's server takes it while ours is away.
        std::optional<Xvfb> first;
        for (int n = 600 + ::getpid() % 300, tries = 0; tries < 50 && !(first && first->started()); ++n, ++tries)
            first.emplace(Xvfb::Options{.screen = "320x200x24", .display = ":" + std::to_string(n)});
        ASSERT_TRUE(first->started());
        const std::string name = first->display();
        auto capturer = new_screen_capturer({.display = name, .shared_memory = shm});
        ASSERT_TRUE(capturer->capture().has_value());
        first.reset();
        auto lost = capturer->capture();
        ASSERT_FALSE(lost.has_value());
        EXPECT_EQ(lost.error(), "no se pudo acceder a la pantalla");
        EXPECT_EQ(capturer->size(), (ScreenSize{0, 0}));
        // A new server on the same display: the next capture finds it.
        Xvfb second({.screen = "256x128x24", .display = name});
        ASSERT_TRUE(second.started());
        auto again = capturer->capture();
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->width, 256u);
        EXPECT_EQ(again->height, 128u);
    }
}

}  // namespace
}  // namespace vd::remote::x11
