/*
 * Serves screen captures from memory and records injected input, through state that the test and
 * the session share. The test keeps its own shared_ptr to each ScreenState and InputLog, so it can
 * repaint, make captures fail or read the events while the session's threads use the same objects.
 * The mutex in each shared struct guards the other fields, and the methods that touch them hold it
 * for their whole body. A test that sets a field directly has to take that lock too once a session
 * is running.
 */
#pragma once
// A screen in memory and an injector that records, both shared with the test
// that hands them to a session.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vd/remote/devices.hpp"

namespace vd::remote::test {

struct ScreenState {
    std::mutex mutex;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    int failures_left = 0;  // captures that fail before the next succeeds
    // Outranks the count: captures fail for as long as this is set, whatever failures_left says.
    bool always_fail = false;
    std::size_t captures = 0;

    // A picture with detail in every tile, so every tile's JPEG differs.
    void paint(std::uint32_t w, std::uint32_t h) {
        std::lock_guard lock(mutex);
        width = w;
        height = h;
        // Widening w first keeps the product out of 32-bit arithmetic. The fourth byte of each
        // pixel stays 0.
        pixels.assign(std::size_t{w} * h * 4, 0);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                auto* p = &pixels[(std::size_t{y} * w + x) * 4];
                // The casts wrap modulo 256: at x = 112 this is 7 * 37 = 259, stored as 3.
                p[0] = static_cast<std::uint8_t>((x / 16) * 37);
                p[1] = static_cast<std::uint8_t>((y / 16) * 53);
                p[2] = static_cast<std::uint8_t>(((x + y) / 32) * 29);
            }
    }
    // Needs a painted screen and a pixel inside it, as the index is used as computed.
    void set_pixel(std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        std::lock_guard lock(mutex);
        auto* p = &pixels[(std::size_t{y} * width + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
    }
    // A snapshot, so a comparison can run without holding up captures.
    std::vector<std::uint8_t> copy() {
        std::lock_guard lock(mutex);
        return pixels;
    }
};

class MemoryScreen : public ScreenCapturer {
public:
    explicit MemoryScreen(std::shared_ptr<ScreenState> state) : state_(std::move(state)) {}
    ScreenSize size() override {
        std::lock_guard lock(state_->mutex);
        return {state_->width, state_->height};
    }
    vd::Result<Frame, std::string> capture() override {
        std::lock_guard lock(state_->mutex);
        ++state_->captures;
        if (state_->always_fail || state_->failures_left > 0) {
            // Only a positive count is used up: 19 gives nineteen failures, then the twentieth
            // capture succeeds unless always_fail is set.
            if (state_->failures_left > 0) --state_->failures_left;
            return vd::fail(std::string("no hay pantalla que capturar"));
        }
        return Frame{state_->width, state_->height, state_->pixels};
    }
    vd::Result<void, std::string> capture_into(Frame& frame) override {
        std::lock_guard lock(state_->mutex);
        ++state_->captures;
        if (state_->always_fail || state_->failures_left > 0) {
            if (state_->failures_left > 0) --state_->failures_left;
            return vd::fail(std::string("no hay pantalla que capturar"));
        }
        frame.width = state_->width;
        frame.height = state_->height;
        frame.pixels.assign(state_->pixels.begin(), state_->pixels.end());  // reuses the buffer
        return {};
    }

private:
    std::shared_ptr<ScreenState> state_;
};

struct InputLog {
    std::mutex mutex;
    std::vector<InputEvent> events;
    std::vector<InputEvent> taken() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class RecordingInjector : public InputInjector {
public:
    explicit RecordingInjector(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
    void inject(const InputEvent& event) override {
        std::lock_guard lock(log_->mutex);
        log_->events.push_back(event);
    }

private:
    std::shared_ptr<InputLog> log_;
};

}  // namespace vd::remote::test
