#pragma once
// What the commands need of the desktop around them, behind small ports, so
// every command runs without a window: the shell (ending the program), the
// launcher (the administrator relaunch), the picker, the opener and the
// process starter. The Linux ports start zenity, pkexec and xdg-open (each a
// setting, so tests run recording stand-ins), always with an argv vector.
// Every port call blocks; the commands run them on the blocking pool.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vd/base/result.hpp"
#include "process.hpp"
#include "vd/platform/paths.hpp"
#include "vd/remote/devices.hpp"

namespace vd::desktop {

class PortableService;

enum class PickKind { file, folder };

struct Ports {
    // Shell: asks the program to end with this exit code.
    std::function<void(int exit_code)> exit;
    // Launcher: starts the program again elevated; 0 once the elevated
    // window is up, else the elevation's exit code (-1: the copy ended
    // without a window), or the system's text.
    std::function<vd::Result<int, std::string>()> relaunch_elevated;
    // Picker: runs the chooser until it closes; its exit code and output, or
    // the system's text of a failed start.
    std::function<vd::Result<ChildExit, std::string>(PickKind)> pick;
    // Opener: opens an address already checked; the opener's exit code, or
    // the system's text of a failed start.
    std::function<vd::Result<int, std::string>(const std::string& url)> open;
    // Process starter: runs argv with our standard streams, waits, returns
    // the exit code, or the system's text of a failed start.
    std::function<vd::Result<int, std::string>(const std::vector<std::string>& argv)> run_waiting;
    // The drive map that program paths of the installation go through.
    platform::DriveMap drives;
    // The service this program started in portable mode; may be null.
    PortableService* portable = nullptr;
    // Remote assistance: a new screen capturer and input injector for each
    // session. Empty where this build has no screen to share.
    std::function<std::unique_ptr<remote::ScreenCapturer>()> new_screen_capturer;
    std::function<std::unique_ptr<remote::InputInjector>()> new_input_injector;
    // The clock a remote-session consent ages by; empty: the system's.
    std::function<std::chrono::steady_clock::time_point()> steady_now;
};

// Program settings, each read when used.
std::string zenity_program();  // VELDRIN_ZENITY, default "zenity"
std::string pkexec_program();  // VELDRIN_PKEXEC, default "pkexec"
std::string opener_program();  // VELDRIN_OPENER, default "xdg-open"

// The Linux ports; `relaunch_target` is the desktop program's path that
// the administrator relaunch starts.
Ports linux_ports(std::function<void(int)> exit, std::string relaunch_target, platform::DriveMap drives,
                  PortableService* portable);

// The picker's answer from the chooser's exit code and output: the trimmed
// text as a path (mapped to the installation's Windows path when a drive
// holds it), none for an empty text with code 0 or 1, else the failure text.
vd::Result<std::optional<std::string>, std::string> picked_path(int exit_code, std::string_view out,
                                                                const platform::DriveMap& drives);

}  // namespace vd::desktop
