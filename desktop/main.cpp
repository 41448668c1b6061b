// veldrin: the desktop program. After start-up (and the portable service) it
// opens its window; without a display it runs the commands it reads from
// standard input instead, one "NAME [ARGS]" per line, answering each with one
// line, until quit_app, the end of its input or SIGINT/SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "headless.hpp"
#include "pipe_client.hpp"
#include "portable.hpp"
#include "ports.hpp"
#include "process.hpp"
#include "relaunch.hpp"
#include "vd/async/runtime.hpp"
#include "window/window.hpp"

namespace {
int stop_pipe[2] = {-1, -1};
}  // namespace

int main() {
    using namespace vd::desktop;
    const std::optional<std::string> relaunched = take_relaunch_ready_socket();
    // The stop signals reach one thread of their own through a pipe, so the
    // child is ended however the program is asked to end. Blocking them would
    // not do: the window's libraries start threads before main.
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "error al iniciar Veldrin: %s\n", std::strerror(errno));
        return 101;
    }
    struct sigaction on_stop {};
    on_stop.sa_handler = [](int sig) {
        const unsigned char b = static_cast<unsigned char>(sig);
        [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &b, 1);
    };
    sigemptyset(&on_stop.sa_mask);
    on_stop.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &on_stop, nullptr);
    ::sigaction(SIGTERM, &on_stop, nullptr);

    auto runtime = vd::async::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "error al iniciar Veldrin: %s\n", runtime.error().message.c_str());
        return 101;
    }
    PortableService portable(own_folder(), [] { return static_cast<bool>(call(vd::ipc::Call{vd::ipc::Call::Ping{}})); });
    portable.start();
    const std::optional<std::string> portable_failure = portable.failure();
    if (portable_failure) std::fprintf(stderr, "%s\n", portable_failure->c_str());

    std::thread([&portable] {
        unsigned char sig = 0;
        while (::read(stop_pipe[0], &sig, 1) < 0 && errno == EINTR) {
        }
        portable.stop();
        std::_Exit(0);
    }).detach();

    auto drives = vd::platform::DriveMap::from_env();
    std::atomic<bool> quit{false};
    auto exe = own_executable();
    const bool windowed = window_available();
    Ports ports = linux_ports(
        [&quit, windowed](int code) {
            quit = true;
            if (windowed) request_window_exit(code);
        },
        exe ? *exe : std::string(), drives ? std::move(*drives) : vd::platform::DriveMap(), &portable);
    // Standard input carries the commands, so an uninstaller gets none of it.
    ports.run_waiting = answering_process_starter(false);
    Dispatcher dispatcher(**runtime, ports);
    if (windowed) {
        WindowStart start{.notice = portable_failure};
        if (relaunched) start.on_shown = [path = *relaunched] { tell_relaunch_ready(path); };
        const int code = run_window(dispatcher, std::move(start));
        (*runtime)->shutdown();
        portable.stop();
        return code;
    }
    std::fprintf(stderr, "Veldrin: no hay pantalla; órdenes por la entrada estándar: NOMBRE [ARGUMENTOS], una por línea.\n");
    std::string line;
    while (!quit && std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const auto space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string args = space == std::string::npos ? "{}" : line.substr(space + 1);
        std::string out;
        if (auto checked = check_args_object(args); !checked) {
            out = answer_line(vd::fail("los argumentos deben ser un objeto JSON: " + checked.error()));
        } else {
            out = answer_line(run_command(dispatcher, name, std::move(args)));
        }
        std::cout << out << std::endl;
    }
    (*runtime)->shutdown();
    portable.stop();
    return 0;
}
