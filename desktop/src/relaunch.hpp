#pragma once
// The administrator relaunch through pkexec. pkexec clears the environment
// and closes our descriptors, so the display reaches the elevated copy on its
// command line, through env(1) with absolute paths, as pkexec's manual
// suggests; and the elevated copy says that its window is up over a socket in
// a private folder, whose path it is given the same way. pkexec waits for the
// program it runs, so its end alone says the elevated copy is gone.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vd/base/result.hpp"

namespace vd::desktop {

inline constexpr const char* relaunch_ready_variable = "VELDRIN_RELAUNCH_READY";
inline constexpr const char* env_program = "/usr/bin/env";

// Looks up a variable of our environment; empty for an unset one.
using EnvLookup = std::function<std::string(const char* name)>;
std::string process_env(const char* name);

// pkexec's argv: env, the display's variables that are set (XAUTHORITY and
// WAYLAND_DISPLAY made absolute, XAUTHORITY defaulting to ~/.Xauthority when
// that file exists), the ready socket and the target.
std::vector<std::string> elevated_argv(const std::string& pkexec, const std::string& target,
                                       const std::string& ready_socket, const EnvLookup& env = process_env);

// Runs pkexec and blocks until the elevated window is up (0) or pkexec ends
// first: its exit code (126 dismissed, 127 refused), or -1 when the elevated
// copy ended without a window. The system's text when nothing could start.
vd::Result<int, std::string> relaunch_elevated(const std::string& pkexec, const std::string& target);

// The ready socket this copy was given, taken out of the environment so that
// nothing it starts inherits it; none when it was not relaunched.
std::optional<std::string> take_relaunch_ready_socket();

// Tells the waiting original that this copy's window is up.
void tell_relaunch_ready(const std::string& ready_socket);

}  // namespace vd::desktop
