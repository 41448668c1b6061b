// The icon's status text follows real-time protection and a running scan.

#include <gtest/gtest.h>

#include "window/window.hpp"

namespace vd::desktop {
namespace {

// No text means there is nothing to show the icon for. A finished or cancelled scan counts like an
// idle one, so only a running scan changes the result.
TEST(TrayStatus, TextForEachState) {
    struct Case {
        bool realtime;
        ipc::ScanState scan;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {true, ipc::ScanState::running, "Protección activa · analizando"},
        {true, ipc::ScanState::idle, "Protección en tiempo real activa"},
        {true, ipc::ScanState::finished, "Protección en tiempo real activa"},
        {false, ipc::ScanState::running, "Analizando el equipo"},
        {false, ipc::ScanState::idle, std::nullopt},
        {false, ipc::ScanState::cancelled, std::nullopt},
    };
    for (const Case& c : cases) {
        // Only the two fields that the text depends on are set; the rest keep their defaults.
        ipc::SecurityStatus status;
        status.realtime_enabled = c.realtime;
        status.progress.state = c.scan;
        EXPECT_EQ(tray_status_text(status), c.text) << c.realtime << " " << static_cast<int>(c.scan);
    }
}

}  // namespace
}  // namespace vd::desktop
