#pragma once
// Running the uninstall command that the service found for an application.
// The command line ("program" quoted, then the raw argument text) is split by
// the rules Windows programs use to read their own command line, and the
// program is started from that argv: never through a shell, so a command
// text can never smuggle a second command in. Batch files are refused, since
// only a command interpreter could run them.

#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/platform/paths.hpp"

namespace vd::desktop {

// The arguments after the program name of a Windows command line, split as
// the C runtime and CommandLineToArgvW do: blanks separate outside quotes,
// 2n backslashes before a quote give n and open or close quoting, 2n+1 give
// n and a literal quote, "" inside quotes is one literal quote, other
// backslashes are literal.
std::vector<std::string> split_windows_args(std::string_view args);

// Where the program is looked for.
struct ProgramSearch {
    const platform::DriveMap* drives = nullptr;  // Windows paths to host paths
    std::string own_folder;                      // host folder of the desktop program
    std::vector<std::string> path_folders;       // host folders of PATH
};
ProgramSearch default_program_search(const platform::DriveMap& drives);

// The host path to start for `program`, or the text after
// "no se pudo ejecutar el desinstalador: ".
vd::Result<std::string, std::string> resolve_program(std::string_view program, const ProgramSearch& search);

// argv for the child: the resolved program, then the split arguments.
vd::Result<std::vector<std::string>, std::string> uninstaller_argv(std::string_view program, std::string_view args,
                                                                   const ProgramSearch& search);

}  // namespace vd::desktop
