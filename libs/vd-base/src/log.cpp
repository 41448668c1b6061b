/*
 * Filters, formats and emits log events against one process-wide configuration. The filter text
 * becomes a list of directives; enabled picks the one that best fits a target, and write builds
 * the timestamped line and hands it to the sink or to standard output. write applies no filter
 * itself, so callers ask enabled first, as the event template does. One mutex guards the
 * directives and the sink, while the colour flag is atomic and read without it. Until something is
 * set, the level is info with colours on.
 */
#include "vd/base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace vd::log {
namespace {

struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

struct Config {
    std::mutex mutex;  // guards directives, sink and context
    std::vector<Directive> directives{{"", Level::info}};
    Sink sink = nullptr;
    void* context = nullptr;
    std::atomic<bool> color{true};
};

Config& config() {
    // Never destroyed: a thread that logs while the process exits must still
    // find it.
    static Config* instance = new Config;
    return *instance;
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
    };
    for (auto [name, level] : names) {
        if (text.size() != name.size()) continue;
        bool same = true;
        // Setting bit 0x20 lower-cases ASCII letters, so "WARN" and "Warn" both match; the names
        // hold only letters, so no other byte can pass.
        for (size_t i = 0; i < text.size(); ++i)
            if ((text[i] | 0x20) != name[i]) same = false;
        if (same) return level;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits at commas into bare levels and target=level pairs: "warn,vd_ipc=debug" gives {"", warn}
// and {"vd_ipc", debug}. Blank items are skipped, but one bad item rejects the whole text. A
// successful result always holds a default entry; blank text yields info.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
    std::vector<Directive> out;
    bool have_default = false;
    while (true) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(item);
                if (!level) return std::nullopt;
                out.push_back({"", *level});
                have_default = true;
            } else {
                auto target = trim(item.substr(0, eq));
                auto level = parse_level(trim(item.substr(eq + 1)));
                if (target.empty() || !level) return std::nullopt;
                out.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Targets not named fall back to "error", as a directive list without a
    // bare level lets only errors of other targets through.
    if (!have_default) out.push_back({"", out.empty() ? Level::info : Level::error});
    return out;
}

// A directive for "vd_ipc" covers "vd_ipc::server::transport"; the longest match wins.
bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    // substr stops at the end of the text, so a target shorter than the directive compares
    // unequal. The "::" test below keeps "vd_ipc" from covering "vd_ipc2".
    if (target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Names are padded to five characters so that the targets line up.
const char* level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
        case Level::off: break;
    }
    return "";
}

const char* level_color(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
        case Level::off: break;
    }
    return "";
}

// Messages carry outside text (server answers, file names, threat names): a
// line feed there would forge a line, an escape byte would drive the
// terminal. Every control character, C1 included, goes out as its code point.
std::string escape_controls(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        auto c = static_cast<unsigned char>(message[i]);
        unsigned code = c;
        if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
            code = static_cast<unsigned char>(message[++i]);
        } else if (c >= 0x20 && c != 0x7f) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
    }
    return out;
}

}  // namespace

void init_from_env() {
    const char* filter = std::getenv("VELDRIN_LOG");
    // The second call serves an unset variable; for an unparsable one the first call has already
    // fallen back to info.
    if (filter == nullptr || !set_filter(filter)) set_filter("info");
    const char* no_color = std::getenv("NO_COLOR");
    set_color(no_color == nullptr || *no_color == '\0');
}

bool set_filter(std::string_view directives) {
    auto parsed = parse_filter(directives);
    std::lock_guard lock(config().mutex);
    if (!parsed) {
        config().directives = {{"", Level::info}};
        return false;
    }
    config().directives = std::move(*parsed);
    return true;
}

void set_color(bool on) { config().color = on; }

bool enabled(Level level, std::string_view target) {
    // off ranks above every real level, so as an event level it would pass the comparison at the
    // end.
    if (level == Level::off) return false;
    auto& c = config();
    std::lock_guard lock(c.mutex);
    const Directive* best = nullptr;
    // Between directives of equal length the later one wins: "info,debug" means debug.
    for (const auto& d : c.directives)
        if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size()))
            best = &d;
    // A directive set to off outranks every level an event can have, so it silences its targets.
    return best != nullptr && level >= best->level;
}

// write calls the sink under this mutex, so once this returns the previous sink is no longer
// running and its context may be released. A sink must not log or change the filter or sink: the
// mutex is not recursive.
void set_sink(Sink sink, void* context) {
    std::lock_guard lock(config().mutex);
    config().sink = sink;
    config().context = context;
}

void write(Level level, std::string_view target, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);

    auto& c = config();
    bool color = c.color;
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {}{}{} {}: {}\n",
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec, micros, color ? level_color(level) : "",
                                   level_name(level), color ? "\x1b[0m" : "", target, escape_controls(message));
    // The line is complete by now, so the lock covers only its delivery.
    std::lock_guard lock(c.mutex);
    if (c.sink != nullptr) {
        c.sink(line, c.context);
        return;
    }
    // One write per line so lines of concurrent events never interleave.
    std::string_view rest = line;
    // A short write leaves its tail in rest, and the loop sends it under the same lock.
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nobody reads standard output: the line is lost, not the service
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace vd::log
