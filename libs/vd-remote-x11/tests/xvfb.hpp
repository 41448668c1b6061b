#pragma once
// A private X server for one test: Xvfb on a display number it picks itself,
// ready once it has written that number; and a window of the test's own on
// it, to draw a pattern and to watch the input that reaches it.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vd::remote::x11::test {

class Xvfb {
public:
    struct Options {
        std::string screen = "1024x768x24";  // width x height x depth
        bool shared_memory = true;           // false: the MIT-SHM extension off
        std::string display;                 // empty: a free number
    };
    explicit Xvfb(Options options);
    Xvfb() : Xvfb(Options{}) {}
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool started() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    // Ends the server and waits for it.
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Waits for `done`; the bound only ends a hang on a busy machine.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60));

class TestWindow {
public:
    // A window without decorations at (x, y) of width × height, mapped and
    // drawn once this returns.
    TestWindow(const std::string& display, int x, int y, unsigned width, unsigned height);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    Display* display() const { return display_; }
    Window window() const { return window_; }
    // Takes the keyboard focus and waits until the server has given it.
    void focus();
    // The next event of the window that `pick` accepts, after handling the
    // keymap changes on the way; false when none came within the bound (0:
    // only the events already received).
    bool next_event(XEvent& out, const std::function<bool(const XEvent&)>& pick,
                    std::chrono::seconds bound = std::chrono::seconds(60));

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

}  // namespace vd::remote::x11::test
