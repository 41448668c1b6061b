#pragma once
// Structured log events as text lines on standard output:
//   2026-12-18T20:04:31.123456Z  INFO vd_service: message
// The level filter comes from VELDRIN_LOG (directives such as "info" or
// "warn,vd_ipc=debug"); colour codes are off when NO_COLOR is not empty.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vd::log {

enum class Level { trace = 0, debug, info, warn, error, off };

// Installs the process-wide filter and colour choice from the environment.
// Safe to call more than once; the last call wins.
void init_from_env();

// Replaces the filter with the given directives; an unparsable filter falls
// back to "info". Returns whether the text parsed.
bool set_filter(std::string_view directives);
void set_color(bool on);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Redirects the lines (tests); nullptr restores standard output.
using Sink = void (*)(std::string_view line, void* context);
void set_sink(Sink sink, void* context);

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::error, target, f, std::forward<Args>(args)...);
}

}  // namespace vd::log
