/*
 * Tests the logger through a sink that collects its output in a string. They cover the shape of a
 * line, the escaping of control characters in message arguments, and how filter directives decide
 * which levels and targets pass. Sink, colour and filter are global to the logger, so each test
 * must put back what it changes for the next one.
 */
#include "vd/base/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The sink receives this object's address as its context, so a Capture must stay where it was
// built until its destructor detaches the sink.
struct Capture {
    std::string lines;
    Capture() {
        vd::log::set_color(false);
        vd::log::set_sink([](std::string_view line, void* c) { static_cast<Capture*>(c)->lines += line; }, this);
    }
    ~Capture() {
        vd::log::set_sink(nullptr, nullptr);
        vd::log::set_filter("info");
    }
};

TEST(Log, LineCarriesLevelTargetAndMessage) {
    Capture cap;
    vd::log::info("vd_service", "Veldrin service {} escuchando en {}", "0.1.0", "/tmp/p");
    EXPECT_NE(cap.lines.find(" INFO vd_service: Veldrin service 0.1.0 escuchando en /tmp/p\n"), std::string::npos);
    EXPECT_EQ(cap.lines.back(), '\n');
    EXPECT_EQ(cap.lines.find('\x1b'), std::string::npos);
}

// Outside text in a message cannot forge a line or reach the terminal.
TEST(Log, ControlCharactersOfAMessageAreWrittenAsCodePoints) {
    struct Case {
        std::string message;
        std::string written;
    };
    // U+009B arrives as two bytes but is escaped as one code point, while a lone \xc2 that forms
    // no character passes through unchanged. The NUL case gives its length explicitly because a
    // plain literal would end at the NUL.
    const Case cases[] = {
        {"400: mal\n2026-01-01T00:00:00.000000Z DEBUG vd_service: falso",
         "400: mal\\u{a}2026-01-01T00:00:00.000000Z DEBUG vd_service: falso"},
        {"a\x1b[31mrojo\x1b[0m", "a\\u{1b}[31mrojo\\u{1b}[0m"},
        {"\r\t\x7f", "\\u{d}\\u{9}\\u{7f}"},
        {std::string("nul\0fin", 7), "nul\\u{0}fin"},
        {"c1 \xc2\x9b" "31m", "c1 \\u{9b}31m"},
        {"Protecci\xc3\xb3n \xe2\x82\xac", "Protecci\xc3\xb3n \xe2\x82\xac"},
        {"\xc2", "\xc2"},
    };
    for (const auto& c : cases) {
        Capture cap;
        vd::log::warn("vd_service", "{}", c.message);
        const auto at = cap.lines.find(" WARN vd_service: ");
        ASSERT_NE(at, std::string::npos);
        // 18 is the length of " WARN vd_service: ", so what remains is the message and its
        // newline.
        EXPECT_EQ(cap.lines.substr(at + 18), c.written + "\n") << c.written;
    }
}

TEST(Log, FilterDirectives) {
    struct Case {
        const char* filter;
        bool parses;
        vd::log::Level level;
        const char* target;
        bool passes;
    };
    using L = vd::log::Level;
    const Case cases[] = {
        {"info", true, L::debug, "vd_service", false},
        {"debug", true, L::debug, "vd_service", true},
        {"warn,vd_ipc=debug", true, L::debug, "vd_ipc::server::transport", true},
        {"warn,vd_ipc=debug", true, L::info, "vd_service", false},
        {"vd_ipc=off", true, L::error, "vd_ipc", false},
        {"nonsense", false, L::info, "vd_service", true},   // falls back to info
        {"nonsense", false, L::debug, "vd_service", false},
        {"vd_ip=debug", true, L::debug, "vd_ipc", false},    // a prefix is not a parent module
    };
    for (const auto& c : cases) {
        // The order matters: set_filter must run first, since enabled answers for the filter now
        // in force. A filter that doesn't parse returns false yet still takes effect as info.
        EXPECT_EQ(vd::log::set_filter(c.filter), c.parses) << c.filter;
        EXPECT_EQ(vd::log::enabled(c.level, c.target), c.passes) << c.filter << " " << c.target;
    }
    vd::log::set_filter("info");
}

}  // namespace
