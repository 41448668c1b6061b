#pragma once
// The log lines written while one is alive.

#include <mutex>
#include <string>
#include <string_view>

#include "vd/base/log.hpp"

namespace vd::test {

// The log lines written while one is alive.
class LogCapture {
public:
    LogCapture() { log::set_sink(&LogCapture::take, this); }
    ~LogCapture() { log::set_sink(nullptr, nullptr); }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    static void take(std::string_view line, void* self) {
        auto* capture = static_cast<LogCapture*>(self);
        std::lock_guard lock(capture->mutex_);
        capture->text_.append(line).append("\n");
    }
    std::mutex mutex_;  // guards text_
    std::string text_;
};

}  // namespace vd::test
