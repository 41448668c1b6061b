#include "vd/base/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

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
        EXPECT_EQ(vd::log::set_filter(c.filter), c.parses) << c.filter;
        EXPECT_EQ(vd::log::enabled(c.level, c.target), c.passes) << c.filter << " " << c.target;
    }
    vd::log::set_filter("info");
}

}  // namespace
