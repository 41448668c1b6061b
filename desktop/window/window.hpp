#pragma once
// The window: GTK 3 with a WebKitGTK view of the embedded interface, served
// through the scheme veldrin:// under the content-security policy, the
// command bridge as a script message handler with replies into the same
// dispatcher as veldrin-invoke, and the notification-area icon with its
// status loop.

#include <functional>
#include <optional>
#include <string>

#include "commands.hpp"
#include "vd/ipc/security_records.hpp"

namespace vd::desktop {

// The icon's status text for a security status: real-time protection and
// whether a scan runs; none when neither (the icon is then hidden).
std::optional<std::string> tray_status_text(const ipc::SecurityStatus& status);

// Whether a display can be opened; false leaves GTK untouched.
bool window_available();

struct WindowStart {
    // Shown over the window in a message box (a portable service that could not start).
    std::optional<std::string> notice;
    // Runs once, when the window is first mapped.
    std::function<void()> on_shown;
};

// Opens the window and runs until the program is asked to end; the exit code.
int run_window(Dispatcher& dispatcher, WindowStart start = {});

// Asks the running window's main loop to end (from any thread).
void request_window_exit(int exit_code);

}  // namespace vd::desktop
