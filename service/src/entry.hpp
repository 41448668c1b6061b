#pragma once
// The program's entry: logging, the command line, then one registration
// action, console mode or service mode.

namespace vd::service {

int run_entry(int argc, char** argv);

}  // namespace vd::service
