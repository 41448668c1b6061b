#include "entry.hpp"

#include "vd/platform/wide_text.hpp"

#include "data_dir.hpp"
#include "run_modes.hpp"
#include "service_control.hpp"
#include "vd/async/runtime.hpp"
#include "vd/base/log.hpp"
#include "vd/ipc/client.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vd::service {

namespace {

using Action = vd::Status (*)(vd::platform::ServiceManager&);

Action action_for(std::string_view word) {
    if (word == "--install") return install_service;
    if (word == "--uninstall") return uninstall_service;
    if (word == "--start") return start_service;
    if (word == "--stop") return stop_service;
    return nullptr;
}

// VELDRIN_ENDPOINT whatever it holds, an empty value included; the fixed name
// when it is not set or is not text, in the user's runtime folder for a
// portable copy that an ordinary user runs.
std::string console_pipe_name() {
    const char* value = std::getenv("VELDRIN_ENDPOINT");
    if (value != nullptr && platform::is_valid_utf8(value)) return value;
    const auto exe = current_executable();
    if (exe && portable_data_dir(*exe)) {
        if (auto own = ipc::user_socket_path(FIXED_PIPE_NAME)) {
            // A folder that cannot be made leaves binding to say why.
            if (auto dir = ipc::ensure_user_socket_dir(*own); !dir)
                vd::log::error("veldrin_service", "{}", ipc::ipc_error_display(dir.error()));
            return *own;
        }
    }
    return std::string(FIXED_PIPE_NAME);
}

}  // namespace

int run_entry(int argc, char** argv) {
    vd::log::init_from_env();
    // A log line to a standard output nobody reads any more (the desktop
    // program that started us has gone) must fail, not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    bool console = false;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--console") console = true;
    }
    if (Action action = action_for(argc > 1 ? argv[1] : "")) {
        vd::platform::ServiceManager manager(vd::platform::ServiceManagerConfig::from_env());
        auto done = action(manager);
        if (done) {
            std::fputs("Hecho.\n", stdout);
            return 0;
        }
        std::fprintf(stderr, "Error: %s\n", done.error().message.c_str());
        return 1;
    }

    block_stop_signals();
    if (!console) return run_service();

    auto runtime = vd::async::Runtime::create();
    if (!runtime) {
        std::fputs("no se pudo crear el runtime\n", stderr);
        std::_Exit(101);
    }
    (*runtime)->block_on(run_console(console_pipe_name()));
    (*runtime)->shutdown();
    return 0;
}

}  // namespace vd::service
