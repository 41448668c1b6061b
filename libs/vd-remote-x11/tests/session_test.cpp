// A remote session with the X capturer and injector on a private Xvfb,
// against the technician's peer on 127.0.0.1: the technician sees the
// screen, gets only the tile that changed, and drives the pointer and the
// keyboard of a window on it until control is withdrawn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "assist_peer.hpp"
#include "vd/remote/session.hpp"
#include "vd/remote/x11/devices.hpp"

// Xlib last: its macros (None, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "xvfb.hpp"

namespace vd::remote::x11 {
namespace {

using namespace std::chrono_literals;
using test::TestWindow;
using test::Xvfb;
using vd::remote::test::AssistPeer;
using vd::remote::test::TileSeen;

constexpr unsigned kWidth = 640, kHeight = 480;

// Blocks of 16 pixels in colours that change from block to block: detail
// in every tile, and edges JPEG keeps close.
void paint_blocks(TestWindow& window) {
    Display* display = window.display();
    const int screen = DefaultScreen(display);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                 ZPixmap, 0, nullptr, kWidth, kHeight, 32, 0);
    ASSERT_NE(image, nullptr);
    image->data = static_cast<char*>(calloc(static_cast<std::size_t>(image->bytes_per_line) * kHeight, 1));
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x) {
            const unsigned long r = ((x + y) / 32 * 29) & 0xff, g = (y / 16 * 53) & 0xff, b = (x / 16 * 37) & 0xff;
            XPutPixel(image, static_cast<int>(x), static_cast<int>(y), (r << 16) | (g << 8) | b);
        }
    XPutImage(display, window.window(), DefaultGC(display, screen), image, 0, 0, 0, 0, kWidth, kHeight);
    XSync(display, False);
    XDestroyImage(image);
}

struct X11Session : ::testing::Test {
    Xvfb server{{.screen = "640x480x24"}};
    std::optional<TestWindow> window;
    AssistPeer peer;
    std::optional<RemoteSessionHandle> handle;

    void SetUp() override {
        ASSERT_TRUE(server.started());
        // The test's window covers the screen, so it sees every input.
        window.emplace(server.display(), 0, 0, kWidth, kHeight);
        ASSERT_NE(window->display(), nullptr);
        paint_blocks(*window);
    }
    void start(bool control_granted) {
        auto started = remote_session_start(peer.config(control_granted),
                                            new_screen_capturer({.display = server.display()}),
                                            new_input_injector(server.display()), SessionTiming{50ms, 10s});
        ASSERT_TRUE(started) << started.error();
        handle.emplace(std::move(*started));
    }
    void TearDown() override {
        if (!handle) return;
        remote_end_session(*handle);
        EXPECT_TRUE(peer.wait_until([&] { return remote_threads_done(*handle); }));
    }
    // The screen as it is now, read apart from the session.
    std::vector<std::uint8_t> screen_now() {
        auto frame = new_screen_capturer({.display = server.display()})->capture();
        return frame.has_value() ? std::move(frame->pixels) : std::vector<std::uint8_t>{};
    }
    // Whether the technician still holds the left button or a Ctrl key on the display.
    bool left_or_ctrl_down() {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(window->display(), DefaultRootWindow(window->display()), &root, &child, &x, &y, &wx, &wy, &mask);
        return (mask & (Button1Mask | ControlMask)) != 0;
    }
    // Presses Ctrl and the left button as the technician, until the display shows them held.
    void hold_ctrl_and_left_button() {
        peer.send_input({Move{32768, 32768}, Key{0x11, true}, Button{0, true}});
        ASSERT_TRUE(peer.wait_until([&] { return left_or_ctrl_down(); }));
        ASSERT_TRUE(peer.wait_until([&] {
            Window root = 0, child = 0;
            int x = 0, y = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            XQueryPointer(window->display(), DefaultRootWindow(window->display()), &root, &child, &x, &y, &wx, &wy,
                          &mask);
            return (mask & Button1Mask) && (mask & ControlMask);
        }));
    }
    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int x = -1, y = -1, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(window->display(), DefaultRootWindow(window->display()), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }
};

TEST_F(X11Session, TheTechnicianSeesTheScreenAndOnlyTheTileThatChanged) {
    start(false);
    ASSERT_TRUE(peer.wait_until([&] { return peer.frames() >= 1; }));
    // 640 × 480: five columns of 128, four rows of 128, 128, 128, 96.
    EXPECT_EQ(peer.frame_tiles().at(0).size(), 20u);
    const auto d = vd::remote::test::difference(peer.view(), kWidth, kHeight, screen_now());
    EXPECT_LE(d.max, 48);
    EXPECT_LE(d.mean, 2.0);

    // One white pixel in the tile at (384, 256).
    const std::size_t before = peer.frames();
    Display* display = window->display();
    XSetForeground(display, DefaultGC(display, DefaultScreen(display)), WhitePixel(display, DefaultScreen(display)));
    XDrawPoint(display, window->window(), DefaultGC(display, DefaultScreen(display)), 400, 300);
    XSync(display, False);
    ASSERT_TRUE(peer.wait_until([&] { return peer.frames() > before; }));
    EXPECT_THAT(peer.frame_tiles().at(before), ::testing::ElementsAre(TileSeen{384, 256, 128, 128}));
    const auto view = peer.view();
    const std::uint8_t* p = &view.pixels[(300 * std::size_t{kWidth} + 400) * 4];
    EXPECT_GE(p[0] + p[1] + p[2], 3 * 160) << "the changed pixel reads bright in the view";
}

TEST_F(X11Session, ControlMovesThePointerAndTypesUntilItIsWithdrawn) {
    window->focus();
    start(true);
    peer.set_mode("control");
    peer.send_input({Move{65535, 65535}});
    ASSERT_TRUE(peer.wait_until([&] { return pointer() == std::pair{639, 479}; }));

    peer.send_input({Key{0x10, true}, Key{0x48, true}, Key{0x48, false}, Key{0x10, false},  // H
                     Char{'o'}, Char{'l'}, Char{0x00E1}, Key{0x0D, true}, Key{0x0D, false}});
    std::vector<KeySym> typed;
    XEvent event;
    while (typed.empty() || typed.back() != XK_Return) {
        ASSERT_TRUE(window->next_event(event, [](const XEvent& e) { return e.type == KeyPress; }));
        char text[16];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        if (keysym != XK_Shift_L) typed.push_back(keysym);
    }
    EXPECT_EQ(typed, (std::vector<KeySym>{XK_H, XK_o, XK_l, XK_aacute, XK_Return}));

    // "Quitar control": input that comes after it is not replayed, even in
    // the very next poll reply.
    ASSERT_TRUE(remote_set_control(*handle, false));
    const std::size_t polls = peer.polls();
    peer.send_input({Move{0, 0}, Key{0x41, true}, Key{0x41, false}});
    // Two polls later the reply that carried that input has been handled.
    ASSERT_TRUE(peer.wait_until([&] { return peer.polls() > polls + 1; }));

    // Control again, and a marker move: had the withdrawn input been
    // replayed, the server would have handled it before the marker.
    ASSERT_TRUE(remote_set_control(*handle, true));
    peer.set_mode("control");
    peer.send_input({Move{32768, 32768}});
    ASSERT_TRUE(peer.wait_until([&] { return pointer() == std::pair{320, 240}; }));
    XSync(window->display(), False);
    std::vector<std::pair<int, int>> motions;
    bool key_seen = false;
    while (window->next_event(event, [](const XEvent&) { return true; }, 0s)) {
        if (event.type == MotionNotify) motions.emplace_back(event.xmotion.x_root, event.xmotion.y_root);
        if (event.type == KeyPress) key_seen = true;
    }
    EXPECT_THAT(motions, ::testing::Contains(std::pair{320, 240}));
    EXPECT_THAT(motions, ::testing::Not(::testing::Contains(std::pair{0, 0})));
    EXPECT_FALSE(key_seen);
}

TEST_F(X11Session, WithdrawingControlLetsGoOfWhatTheTechnicianHolds) {
    start(true);
    peer.set_mode("control");
    hold_ctrl_and_left_button();
    // "Quitar control" lets go before it returns: the user's next key is no
    // shortcut and their next click no drag.
    ASSERT_TRUE(remote_set_control(*handle, false));
    EXPECT_FALSE(left_or_ctrl_down());
}

TEST_F(X11Session, ControlTakenAwayByTheServerAlsoLetsGo) {
    start(true);
    peer.set_mode("control");
    hold_ctrl_and_left_button();
    peer.set_mode("view");
    EXPECT_TRUE(peer.wait_until([&] { return !left_or_ctrl_down(); }));
}

}  // namespace
}  // namespace vd::remote::x11
