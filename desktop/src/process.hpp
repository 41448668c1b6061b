#pragma once
// Children of the desktop program: started with posix_spawn from an argv
// vector (never a shell) and waited for without a time limit. The service's
// runner does not fit here: an uninstaller inherits our standard streams and
// a chooser may stay open as long as the user likes. Each call blocks.

#include <string>
#include <vector>

#include "vd/base/result.hpp"

namespace vd::desktop {

struct ChildOptions {
    bool capture_stdout = false;  // else the child inherits ours (or gets the null device, below)
    bool null_stdio = false;      // standard input, output and error on the null device
    bool null_stdin = false;      // standard input alone on the null device
    bool stdout_to_stderr = false;  // our standard output is kept for our own answers
    int output_fd = -1;             // standard output and error both go here (overrides the above)
};

struct ChildExit {
    int exit_code = 0;  // 128 + the signal when a signal ended it
    std::string out;    // standard output when captured
};

// argv[0] is a host path or a bare name looked up in PATH. The error is the
// system's text of a failed start ("No existe el fichero o el directorio (os error 2)").
vd::Result<ChildExit, std::string> run_child(const std::vector<std::string>& argv, const ChildOptions& options);

// Starts without waiting; the process id, or the system's text.
vd::Result<int, std::string> start_child(const std::vector<std::string>& argv, const ChildOptions& options);

// The exit code of a child started by start_child (128 + signal), -1 when it cannot be waited for.
int wait_child(int pid);

// The folder of the running executable (from /proc/self/exe), empty when unknown.
std::string own_folder();
// The running executable's path, or the system's text.
vd::Result<std::string, std::string> own_executable();

}  // namespace vd::desktop
