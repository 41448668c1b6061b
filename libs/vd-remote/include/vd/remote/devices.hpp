#pragma once
// The two ends of a remote session on this machine: the screen it shares and
// the input it replays. A session owns one of each; the capturer is used only
// by the session's push thread and the injector only by its poll thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vd/base/result.hpp"

namespace vd::remote {

struct ScreenSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// A captured screen: width × height pixels, rows from the top down with no
// padding, each pixel blue, green, red and a fourth byte without meaning.
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    // The screen's size in pixels; 0 × 0 when unknown.
    virtual ScreenSize size() = 0;
    // The whole screen, or a Spanish failure text for the session's status.
    virtual vd::Result<Frame, std::string> capture() = 0;
    // The same into `frame`, whose buffer a capturer may reuse: the push
    // thread hands back the same two buffers every cycle, so a capturer
    // that overrides this allocates (and faults in) nothing after the first.
    virtual vd::Result<void, std::string> capture_into(Frame& frame) {
        auto fresh = capture();
        if (!fresh) return vd::fail(std::move(fresh).error());
        frame = std::move(*fresh);
        return {};
    }
};

// One input action of the technician.
struct Move {
    std::uint16_t x = 0;  // absolute, 0..65535 across the screen
    std::uint16_t y = 0;
    friend bool operator==(const Move&, const Move&) = default;
};
struct Button {
    std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
    bool down = false;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Wheel {
    std::int16_t delta = 0;  // one notch is 120, positive away from the user
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
    std::uint16_t vk = 0;  // Windows virtual-key code
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
};
struct Char {
    std::uint16_t unit = 0;  // one UTF-16 code unit to type
    friend bool operator==(const Char&, const Char&) = default;
};
using InputEvent = std::variant<Move, Button, Wheel, Key, Char>;

class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Replays one event; input that cannot be delivered is lost silently.
    virtual void inject(const InputEvent& event) = 0;
    // Lets go of every key and button the replayed input still holds down,
    // so the user's own typing and clicks mean what they did before.
    virtual void release_held() {}
};

}  // namespace vd::remote
