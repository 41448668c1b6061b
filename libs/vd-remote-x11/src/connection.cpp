#include "connection.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace vd::remote::x11 {
namespace {

struct Trap {
    const Connection* owner = nullptr;
    int first_error = 0;
    bool lost = false;
};

// Xlib's handlers are process-wide; ours answer for the displays registered
// here and pass every other display on to the handler that was there before.
std::mutex traps_mutex;
std::unordered_map<Display*, Trap> traps;  // guarded by traps_mutex
std::atomic<XErrorHandler> previous_error{nullptr};
std::atomic<XIOErrorHandler> previous_io{nullptr};

int on_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(traps_mutex);
        if (auto it = traps.find(display); it != traps.end()) {
            if (it->second.first_error == 0) it->second.first_error = event->error_code;
            return 0;
        }
    }
    XErrorHandler previous = previous_error.load();
    return previous ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
    {
        std::lock_guard lock(traps_mutex);
        if (auto it = traps.find(display); it != traps.end()) {
            it->second.lost = true;
            return 0;
        }
    }
    XIOErrorHandler previous = previous_io.load();
    return previous ? previous(display) : 0;
}

// Called by Xlib after the IO handler; returning keeps the program running
// and leaves the display marked dead.
void stay_alive(Display*, void*) {}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        previous_error = XSetErrorHandler(on_error);
        previous_io = XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

Connection::OpenResult Connection::open(const std::string& name) {
    close();
    const char* chosen = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    if (!chosen || !*chosen) return OpenResult::no_display;
    install_handlers();
    Display* display = XOpenDisplay(chosen);
    if (!display) return OpenResult::refused;
    XSetIOErrorExitHandler(display, stay_alive, nullptr);
    {
        std::lock_guard lock(traps_mutex);
        traps[display] = Trap{this};
    }
    display_ = display;
    return OpenResult::opened;
}

void Connection::close() {
    if (!display_) return;
    XCloseDisplay(display_);
    // Deregistered only after closing, since closing may still reach the
    // handlers; by then another connection may have been given the same
    // address, and its entry stays.
    std::lock_guard lock(traps_mutex);
    if (auto it = traps.find(display_); it != traps.end() && it->second.owner == this) traps.erase(it);
    display_ = nullptr;
}

bool Connection::lost() const {
    if (!display_) return false;
    std::lock_guard lock(traps_mutex);
    auto it = traps.find(display_);
    return it != traps.end() && it->second.lost;
}

bool Connection::usable() const { return display_ && !lost(); }

int Connection::take_error(bool sync) {
    if (!display_) return 0;
    if (sync && !lost()) XSync(display_, False);
    std::lock_guard lock(traps_mutex);
    auto it = traps.find(display_);
    if (it == traps.end()) return 0;
    const int code = it->second.first_error;
    it->second.first_error = 0;
    return code;
}

}  // namespace vd::remote::x11
