#pragma once
// One command run to its answer, for the programs without a window: the line
// they print is {"ok":VALUE} or {"error":"TEXT"}.

#include <string>
#include <string_view>

#include "commands.hpp"

namespace vd::desktop {

// Blocks until the command has answered; an unknown name answers the
// shell's text.
CommandResult run_command(Dispatcher& dispatcher, std::string_view name, std::string args);

// The process starter of a program whose standard output carries its answers:
// an uninstaller's output goes to standard error instead, and with
// `keep_stdin` false its input is the null device.
std::function<vd::Result<int, std::string>(const std::vector<std::string>&)> answering_process_starter(bool keep_stdin);

std::string answer_line(const CommandResult& result);

// One JSON string with the standard escapes, as answers carry text.
std::string json_string(std::string_view text);

// Whether `text` is one JSON object; the reader's text when it is not.
vd::Result<void, std::string> check_args_object(std::string_view text);

}  // namespace vd::desktop
