// The technician's input replayed on an X server for the poll thread of a
// remote session.

// Before Xlib, whose macros (Status, None, Bool) would clash with ours.
#include "vd/remote/x11/devices.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connection.hpp"
#include "keymap.hpp"

namespace vd::remote::x11 {
namespace {

constexpr int kWheelNotch = 120;  // one notch of a Windows wheel

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

class X11Injector final : public InputInjector {
public:
    explicit X11Injector(std::string display) : display_name_(std::move(display)) {}

    ~X11Injector() override {
        if (!connection_.usable()) return;
        // Nothing stays pressed after the session, and the spare keycodes
        // are empty again, as they were.
        release_held();
        Display* display = connection_.get();
        for (const Spare& spare : spares_) {
            if (spare.keysym == NoSymbol) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display, spare.code, 1, &none, 1);
        }
        XSync(display, False);
    }

    void release_held() override {
        if (!connection_.usable()) return;
        Display* display = connection_.get();
        for (unsigned button : held_buttons_) XTestFakeButtonEvent(display, button, False, CurrentTime);
        for (KeyCode code : held_keys_) XTestFakeKeyEvent(display, code, False, CurrentTime);
        held_buttons_.clear();
        held_keys_.clear();
        XSync(display, False);
    }

    void inject(const InputEvent& event) override {
        if (!connect()) return;
        take_events();
        std::visit(Overloaded{
                       [&](const Move& move) { this->move(move); },
                       [&](const Button& button) { this->button(button); },
                       [&](const Wheel& wheel) { this->wheel(wheel); },
                       [&](const Key& key) { this->key(key); },
                       [&](const Char& ch) { this->type_unit(ch.unit); },
                   },
                   event);
        XFlush(connection_.get());
        // A refused request (a keycode the server no longer has) is input
        // lost, as the interface allows; the record is cleared for the next.
        connection_.take_error(false);
    }

private:
    struct Spare {
        KeyCode code = 0;
        KeySym keysym = NoSymbol;  // what it types now; NoSymbol while free
    };

    // A usable connection with XTest, opened when needed; false drops the event.
    bool connect() {
        if (connection_.usable()) return xtest_;
        // A lost server took our keys and mappings with it.
        held_buttons_.clear();
        held_keys_.clear();
        spares_.clear();
        high_surrogate_ = 0;
        wheel_rest_ = 0;
        if (connection_.open(display_name_) != Connection::OpenResult::opened) return false;
        Display* display = connection_.get();
        int event = 0, error = 0, major = 0, minor = 0;
        xtest_ = XTestQueryExtension(display, &event, &error, &major, &minor);
        if (!xtest_) return false;
        const Window root = DefaultRootWindow(display);
        // Root's ConfigureNotify tells us of a resolution change.
        XSelectInput(display, root, StructureNotifyMask);
        Window root_back = 0;
        int x = 0, y = 0;
        unsigned border = 0, depth = 0;
        XGetGeometry(display, root, &root_back, &x, &y, &width_, &height_, &border, &depth);
        find_spares();
        return connection_.usable();
    }

    // Keycodes with no symbol at all: no key of the layout is lost by
    // mapping a character onto one of them.
    void find_spares() {
        Display* display = connection_.get();
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(display, &min_code, &max_code);
        const int count = max_code - min_code + 1;
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), count, &per_code);
        if (!map) return;
        for (int i = 0; i < count; ++i) {
            const KeySym* syms = map + static_cast<std::ptrdiff_t>(i) * per_code;
            if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; }))
                spares_.push_back({static_cast<KeyCode>(min_code + i), NoSymbol});
        }
        XFree(map);
    }

    void take_events() {
        Display* display = connection_.get();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display)) {
                width_ = static_cast<unsigned>(event.xconfigure.width);
                height_ = static_cast<unsigned>(event.xconfigure.height);
            } else if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            }
        }
    }

    static int scale(std::uint16_t value, unsigned pixels) {
        if (pixels == 0) return 0;
        // 0 is the first pixel and 65535 the last, as on Windows.
        return static_cast<int>((static_cast<std::uint64_t>(value) * (pixels - 1) + 32767) / 65535);
    }

    void move(const Move& move) {
        Display* display = connection_.get();
        XTestFakeMotionEvent(display, DefaultScreen(display), scale(move.x, width_), scale(move.y, height_),
                             CurrentTime);
    }

    void press_button(unsigned button, bool down) {
        XTestFakeButtonEvent(connection_.get(), button, down ? True : False, CurrentTime);
        if (down) {
            if (std::find(held_buttons_.begin(), held_buttons_.end(), button) == held_buttons_.end())
                held_buttons_.push_back(button);
        } else {
            std::erase(held_buttons_, button);
        }
    }

    void button(const Button& button) {
        static constexpr unsigned kXButton[] = {1, 3, 2};  // left, right, middle
        if (button.button >= std::size(kXButton)) return;
        press_button(kXButton[button.button], button.down);
    }

    void wheel(const Wheel& wheel) {
        // Fine-grained wheels send parts of a notch; they add up to clicks.
        wheel_rest_ += wheel.delta;
        const int clicks = wheel_rest_ / kWheelNotch;
        wheel_rest_ %= kWheelNotch;
        const unsigned button = clicks > 0 ? 4 : 5;  // 4 scrolls up, away from the user
        for (int i = 0; i < std::abs(clicks); ++i) {
            press_button(button, true);
            press_button(button, false);
        }
    }

    void press_key(KeyCode code, bool down) {
        XTestFakeKeyEvent(connection_.get(), code, down ? True : False, CurrentTime);
        if (down) {
            if (std::find(held_keys_.begin(), held_keys_.end(), code) == held_keys_.end())
                held_keys_.push_back(code);
        } else {
            std::erase(held_keys_, code);
        }
    }

    void key(const Key& key) {
        const KeySym keysym = keysym_for_vk(key.vk);
        if (keysym == NoSymbol) return;
        KeyCode code = XKeysymToKeycode(connection_.get(), keysym);
        if (code == 0) code = key.down ? spare_for(keysym) : spare_holding(keysym);
        if (code == 0) return;
        press_key(code, key.down);
    }

    KeyCode spare_holding(KeySym keysym) const {
        for (const Spare& spare : spares_)
            if (spare.keysym == keysym) return spare.code;
        return 0;
    }

    // A spare keycode that types `keysym`, at either shift level. Mappings
    // stay until the slot is needed again: a program reads the keymap only
    // when it gets to the key event, and a mapping taken back at once could
    // be gone by then. Slots are reused in turn, never one held down.
    KeyCode spare_for(KeySym keysym) {
        if (KeyCode code = spare_holding(keysym)) return code;
        for (std::size_t tries = 0; tries < spares_.size(); ++tries) {
            Spare& spare = spares_[next_spare_++ % spares_.size()];
            if (std::find(held_keys_.begin(), held_keys_.end(), spare.code) != held_keys_.end()) continue;
            KeySym both[2] = {keysym, keysym};
            XChangeKeyboardMapping(connection_.get(), spare.code, 2, both, 1);
            spare.keysym = keysym;
            return spare.code;
        }
        return 0;
    }

    void type_unit(std::uint16_t unit) {
        // A character beyond the basic plane comes as its two halves.
        char32_t ch = unit;
        if (is_high_surrogate(unit)) {
            high_surrogate_ = unit;
            return;
        }
        if (is_low_surrogate(unit)) {
            if (high_surrogate_ == 0) return;
            ch = 0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00);
        }
        high_surrogate_ = 0;
        const KeySym keysym = keysym_for_char(ch);
        if (keysym == NoSymbol) return;
        type_keysym(keysym);
    }

    void type_keysym(KeySym keysym) {
        Display* display = connection_.get();
        const bool control_key = keysym >= 0xff00 && keysym <= 0xffff;  // Return, Tab, BackSpace, Escape
        KeyCode code = control_key ? XKeysymToKeycode(display, keysym) : 0;
        if (code == 0) code = spare_for(keysym);
        if (code != 0) {
            press_key(code, true);
            press_key(code, false);
            return;
        }
        // No spare keycode left: a key of the layout that has the symbol,
        // with Shift for its second level.
        code = XKeysymToKeycode(display, keysym);
        if (code == 0) return;
        const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != keysym;
        const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
        if (shifted && shift) press_key(shift, true);
        press_key(code, true);
        press_key(code, false);
        if (shifted && shift) press_key(shift, false);
    }

    std::string display_name_;
    Connection connection_;
    bool xtest_ = false;
    unsigned width_ = 0, height_ = 0;
    std::vector<Spare> spares_;
    std::size_t next_spare_ = 0;
    std::vector<KeyCode> held_keys_;
    std::vector<unsigned> held_buttons_;
    std::uint16_t high_surrogate_ = 0;  // first half of a pair, waiting for its second
    int wheel_rest_ = 0;                // wheel units short of a notch
};

}  // namespace

std::unique_ptr<InputInjector> new_input_injector(std::string display) {
    return std::make_unique<X11Injector>(std::move(display));
}

}  // namespace vd::remote::x11
