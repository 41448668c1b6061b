// The X injector against a private Xvfb: the pointer lands where the
// technician pointed, and a window of ours gets the keys, characters,
// buttons and wheel clicks in the order they were sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vd/remote/x11/devices.hpp"
#include "vd/test/scoped_env.hpp"

// Xlib last: its macros (None, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include "xvfb.hpp"

namespace vd::remote::x11 {
namespace {

using test::TestWindow;
using test::Xvfb;

// One 1024x768 server is started for the whole suite and shared by its tests, which saves a start
// per test. Whatever a test leaves on the display, such as the pointer position or a changed key
// mapping, is there for the next one, so each test opens its own window and injector and lets both
// go at its end.
class Input : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new Xvfb({.screen = "1024x768x24"}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The suite set-up only creates the server. Asserting here keeps the body of every test from
    // running against a server that did not start.
    void SetUp() override { ASSERT_TRUE(server_->started()); }

    // Asks the server for the position in root coordinates. The window-relative position, the
    // child and the mask are out arguments the call demands, and they are dropped.
    static std::pair<int, int> pointer(Display* display) {
        Window root = 0, child = 0;
        int x = -1, y = -1, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }

    // Counts the keycodes with no keysym at any shift level. The mapping comes as one flat array
    // with `per` entries for each keycode, so the entries of keycode min_code + i start at i *
    // per.
    static int empty_keycodes(Display* display) {
        int min_code = 0, max_code = 0, per = 0, empty = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
        for (int i = 0; i <= max_code - min_code; ++i) {
            bool none = true;
            for (int j = 0; j < per; ++j) none = none && map[i * per + j] == NoSymbol;
            empty += none;
        }
        // Xlib allocated the mapping, so it goes back through XFree.
        XFree(map);
        return empty;
    }

    static Xvfb* server_;
};
Xvfb* Input::server_ = nullptr;

TEST_F(Input, MovesThePointerAcrossTheWholeScreen) {
    // This window is here for its connection, over which the pointer is queried.
    TestWindow probe(server_->display(), 0, 0, 10, 10);
    auto injector = new_input_injector(server_->display());
    struct Case {
        std::uint16_t x, y;
        int px, py;
    };
    // The full range 0 to 65535 spans the first to the last pixel. 32768 scaled to 1023 is about
    // 511.5 and 16384 scaled to 767 about 191.75, so expecting 512 and 192 catches a scale by the
    // last pixel index that merely truncates.
    const Case cases[] = {
        {65535, 65535, 1023, 767},  // the bottom-right pixel
        {0, 0, 0, 0},
        {32768, 16384, 512, 192},
        {65535, 0, 1023, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        injector->inject(Move{c.x, c.y});
        // The position is read over the probe's connection, which says nothing about when the
        // server handles the injected move, hence the polling.
        EXPECT_TRUE(test::wait_until([&] { return pointer(probe.display()) == std::pair{c.px, c.py}; }))
            << "at " << pointer(probe.display()).first << "," << pointer(probe.display()).second;
    }
}

// The keysym each key press read in the window, as a program's own lookup
// gives it (Shift applied), until `last` arrives.
std::vector<KeySym> pressed_until(TestWindow& window, KeySym last) {
    std::vector<KeySym> got;
    XEvent event;
    // If next_event gives up before `last` arrives, the loop ends with a short list and the
    // caller's comparison shows what is missing.
    while (window.next_event(event, [](const XEvent& e) { return e.type == KeyPress; })) {
        char text[16];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        got.push_back(keysym);
        if (keysym == last) break;
    }
    return got;
}

TEST_F(Input, TypesKeysAndCharactersIntoTheFocusedWindow) {
    TestWindow window(server_->display(), 100, 100, 200, 100);
    window.focus();
    // Counted before the injector exists, as the baseline for the count after it is gone.
    const int empty_before = empty_keycodes(window.display());
    {
        // The block bounds the injector's life: it is destroyed before the empty keycodes are
        // counted again.
        auto injector = new_input_injector(server_->display());
        // Only presses are collected, so the releases add nothing to the expected list. The two
        // halves combine as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which arrives as 0x0101F600.
        // Char 'A' must arrive as XK_A with no Shift press before it, unlike the typed Shift+A.
        // Return is sent once, at the end, so it can mark where reading stops.
        const InputEvent events[] = {
            Key{0x10, true},  Key{0x41, true},  Key{0x41, false}, Key{0x10, false},  // Shift+A
            Key{0x41, true},  Key{0x41, false},                                      // a
            Key{0x25, true},  Key{0x25, false}, Key{0x27, true},  Key{0x27, false},  // arrows
            Key{0x26, true},  Key{0x26, false}, Key{0x28, true},  Key{0x28, false},
            Key{0x70, true},  Key{0x70, false},                                      // F1
            Char{'A'},        Char{0x00E9},                                          // A, é
            Char{0xD83D},     Char{0xDE00},                                          // U+1F600 in two halves
            Char{0xDE00},                                                            // a lone half: nothing
            Char{0x20AC},                                                            // €
            Char{'\r'},
        };
        for (const InputEvent& e : events) injector->inject(e);
        // Beyond Latin-1 a character arrives as its Unicode keysym.
        const std::vector<KeySym> want = {XK_Shift_L, XK_A,     XK_a,      XK_Left,     XK_Right,  XK_Up,
                                          XK_Down,    XK_F1,    XK_A,      XK_eacute,   0x0101F600, 0x010020AC,
                                          XK_Return};
        EXPECT_EQ(pressed_until(window, XK_Return), want);
    }
    // The spare keycodes the characters went through are empty again.
    EXPECT_EQ(empty_keycodes(window.display()), empty_before);
}

TEST_F(Input, ReleasesWhatIsStillHeldWhenItEnds) {
    TestWindow window(server_->display(), 100, 100, 200, 100);
    window.focus();
    {
        auto injector = new_input_injector(server_->display());
        injector->inject(Key{0xA2, true});  // left Ctrl, never released by the technician
        XEvent event;
        // Waiting for the press proves that Ctrl went down while the injector lived, so the
        // release read below follows a real press.
        ASSERT_TRUE(window.next_event(event, [](const XEvent& e) { return e.type == KeyPress; }));
    }
    XEvent event;
    ASSERT_TRUE(window.next_event(event, [](const XEvent& e) { return e.type == KeyRelease; }));
    // Index 0 reads the keycode's first keysym whatever modifiers the event carries, and tells the
    // left Ctrl from the right one.
    EXPECT_EQ(XLookupKeysym(&event.xkey, 0), static_cast<KeySym>(XK_Control_L));
}

TEST_F(Input, PressesButtonsAndTurnsTheWheelInTheWindowUnderThePointer) {
    // The window covers the whole screen, so it lies under the pointer once that has moved to the
    // centre, and gets every button event.
    TestWindow window(server_->display(), 0, 0, 1024, 768);
    auto injector = new_input_injector(server_->display());
    const InputEvent events[] = {
        Move{32768, 32768},
        Button{0, true}, Button{0, false},  // left: X button 1
        Button{1, true}, Button{1, false},  // right: 3
        Button{3, true}, Button{3, false},  // no such button: nothing
        Wheel{120},                         // one notch away from the user: 4
        Wheel{-240},                        // two notches back: 5, 5
        Wheel{60},  Wheel{60},              // two halves make one notch
        Button{2, true}, Button{2, false},  // middle: 2, the last
    };
    for (const InputEvent& e : events) injector->inject(e);
    std::vector<std::pair<int, unsigned>> got;
    XEvent event;
    while (window.next_event(event, [](const XEvent& e) { return e.type == ButtonPress || e.type == ButtonRelease; })) {
        got.emplace_back(event.type, event.xbutton.button);
        // The middle button's release is the last event sent and occurs once, so everything before
        // it has been collected by then.
        if (event.type == ButtonRelease && event.xbutton.button == 2) break;
    }
    // The core protocol reports the wheel as buttons, so each notch is a press and a release.
    // Wheel{-240} is exactly two notches and leaves no remainder; the first 60 then yields nothing
    // and the second completes a single click of button 4.
    const std::vector<std::pair<int, unsigned>> want = {
        {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3},
        {ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 5}, {ButtonRelease, 5},
        {ButtonPress, 5}, {ButtonRelease, 5}, {ButtonPress, 4}, {ButtonRelease, 4},
        {ButtonPress, 2}, {ButtonRelease, 2},
    };
    EXPECT_EQ(got, want);
}

// Runs on its own server, because shrinking the shared one would break the coordinates the other
// tests expect.
TEST(InputScreen, MovesFollowAResolutionChange) {
    Xvfb server({.screen = "1024x768x24"});
    ASSERT_TRUE(server.started());
    TestWindow probe(server.display(), 0, 0, 10, 10);
    auto injector = new_input_injector(server.display());
    injector->inject(Move{65535, 65535});
    // Seeing the old corner first shows that the injector worked with 1024x768 before the change.
    ASSERT_TRUE(test::wait_until([&] {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(probe.display(), DefaultRootWindow(probe.display()), &root, &child, &x, &y, &wx, &wy, &mask);
        return x == 1023 && y == 767;
    }));

    Display* display = probe.display();
    const Window root = DefaultRootWindow(display);
    int event = 0, error = 0;
    if (!XRRQueryExtension(display, &event, &error)) GTEST_SKIP() << "este Xvfb no tiene RandR";
    XRRScreenResources* resources = XRRGetScreenResources(display, root);
    ASSERT_NE(resources, nullptr);
    // The CRTCs are switched off first because RandR refuses a screen size that an active CRTC
    // does not fit in.
    for (int i = 0; i < resources->ncrtc; ++i)
        XRRSetCrtcConfig(display, resources, resources->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(resources);
    // The last two numbers are the physical size in millimetres; the pixels are 800x600.
    XRRSetScreenSize(display, root, 800, 600, 200, 150);
    XSync(display, False);

    // The injector hears of the new size from the server's notice; moves
    // are sent until one lands where the new screen ends.
    EXPECT_TRUE(test::wait_until([&] {
        injector->inject(Move{65535, 65535});
        Window r = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display, root, &r, &child, &x, &y, &wx, &wy, &mask);
        return x == 799 && y == 599;
    }));
}

// There is nothing to compare here: the test passes when creating the injector, sending it a move,
// a key and a character, and destroying it all return normally with no server to reach.
TEST(InputScreen, WithoutADisplayDropsEverything) {
    vd::test::ScopedEnv no_display("DISPLAY", nullptr);
    for (const char* name : {"", "unix:/nonexistent/veldrin-x11"}) {
        auto injector = new_input_injector(name);
        injector->inject(Move{1, 2});
        injector->inject(Key{0x41, true});
        injector->inject(Char{'a'});
    }
}

}  // namespace
}  // namespace vd::remote::x11
