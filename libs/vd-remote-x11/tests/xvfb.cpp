#include "xvfb.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vd::remote::x11::test {

Xvfb::Xvfb(Options options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb"};
    if (!options.display.empty()) args.push_back(options.display);
    // -noreset: the server keeps its state when the last client leaves
    // between two steps of a test.
    for (const char* a : {"-displayfd", fd_text.c_str(), "-screen", "0", options.screen.c_str(), "-nolisten", "tcp",
                          "-noreset"})
        args.emplace_back(a);
    if (!options.shared_memory) {
        args.emplace_back("-extension");
        args.emplace_back("MIT-SHM");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::fcntl(fds[1], F_SETFD, 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < give_up) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            display_ = ":" + number;
            break;
        }
        number += c;
    }
    ::close(fds[0]);
}

void Xvfb::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

TestWindow::TestWindow(const std::string& display, int x, int y, unsigned width, unsigned height) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
    attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    // Like a toolkit, the window follows keymap changes through XKB's map
    // notices; plain Xlib would keep the map it read first and miss the
    // characters mapped onto spare keycodes afterwards.
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    // And it has read the keymap before any character comes, as a program
    // that has been running for a while has.
    XKeyEvent probe{};
    probe.display = display_;
    probe.keycode = static_cast<unsigned>(XKeysymToKeycode(display_, XK_a));
    char text[8];
    KeySym keysym = NoSymbol;
    XLookupString(&probe, text, sizeof text, &keysym, nullptr);
    XMapRaised(display_, window_);
    XEvent event;
    next_event(event, [](const XEvent& e) { return e.type == Expose; });
}

TestWindow::~TestWindow() {
    if (display_) XCloseDisplay(display_);
}

void TestWindow::focus() {
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    wait_until([&] {
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(display_, &focused, &revert);
        return focused == window_;
    });
}

bool TestWindow::next_event(XEvent& out, const std::function<bool(const XEvent&)>& pick, std::chrono::seconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    // The events already here are looked at even with a bound of 0.
    for (;;) {
        while (XPending(display_) > 0) {
            XNextEvent(display_, &out);
            // A key typed through a freshly mapped keycode reads right only
            // once the new keymap is known here.
            if (out.type == MappingNotify) XRefreshKeyboardMapping(&out.xmapping);
            if (pick(out)) return true;
        }
        if (std::chrono::steady_clock::now() >= give_up) return false;
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&p, 1, 100);
    }
}

}  // namespace vd::remote::x11::test
