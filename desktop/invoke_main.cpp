// veldrin-invoke NAME [ARGS]: one command of the desktop program, headless,
// through the same dispatcher the window uses. Never starts a service.

#include <cstdio>
#include <string>

#include "headless.hpp"
#include "ports.hpp"
#include "process.hpp"
#include "vd/async/runtime.hpp"

// Runs a single command and prints its answer as one line on standard output, with diagnostics on
// standard error. The arguments are checked before the runtime or the ports are built, so bad
// input exits with 2 and starts nothing. A runtime that can't be created exits with 1. Otherwise
// the exit status is 0 whatever the answer line says, so a caller has to read the line to learn
// the outcome.
int main(int argc, char** argv) {
    using namespace vd::desktop;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "uso: veldrin-invoke NOMBRE [ARGUMENTOS]\n");
        return 2;
    }
    std::string args = argc == 3 ? argv[2] : "{}";
    if (auto checked = check_args_object(args); !checked) {
        std::fprintf(stderr, "veldrin-invoke: los argumentos deben ser un objeto JSON: %s\n",
                     checked.error().c_str());
        return 2;
    }
    auto drives = vd::platform::DriveMap::from_env();
    // Not fatal: the error is printed and the command runs with an empty drive map.
    if (!drives) std::fprintf(stderr, "veldrin-invoke: %s\n", drives.error().message.c_str());
    auto runtime = vd::async::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "veldrin-invoke: %s\n", runtime.error().message.c_str());
        return 1;
    }
    const std::string folder = own_folder();
    // The relaunch starts the desktop program, not this tool.
    Ports ports = linux_ports([](int) {}, folder.empty() ? std::string() : folder + "/veldrin",
                              drives ? std::move(*drives) : vd::platform::DriveMap(), nullptr);
    ports.run_waiting = answering_process_starter(true);
    Dispatcher dispatcher(**runtime, ports);
    const std::string line = answer_line(run_command(dispatcher, argv[1], std::move(args)));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    (*runtime)->shutdown();
    return 0;
}
