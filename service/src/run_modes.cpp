#include "run_modes.hpp"

#include "service_control.hpp"
#include "state.hpp"
#include "vd/async/runtime.hpp"
#include "vd/base/log.hpp"
#include "vd/ipc/server.hpp"
#include "vd/platform/service_manager.hpp"
#include "vd/security/realtime.hpp"

#include <asio/this_coro.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vd::service {

namespace {

constexpr std::string_view console_target = "veldrin_service";
constexpr std::string_view service_target = "veldrin_service::winsvc";

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Well inside the unit's TimeoutStopSec=20, with room for the runtime to end.
constexpr auto work_stop_limit = std::chrono::seconds(10);

// The long jobs are told to end between files, and the runtime ends only
// once every call and maintenance run in flight has closed its record (or the
// limit has passed): dropped halfway, a record would read "Interrumpida".
async::Task<void> stop_work(std::shared_ptr<ServiceState> state) {
    state->work_stop.raise();
    const std::size_t in_flight = state->work_stop.in_flight();
    if (in_flight == 0) co_return;
    vd::log::info(console_target, "deteniendo el servicio: {} operación(es) en curso terminan primero", in_flight);
    auto wait = async::run_blocking([state] { return state->work_stop.wait_idle(work_stop_limit); });
    auto left = co_await std::move(wait);
    if (left && *left == 0) {
        vd::log::info(console_target, "operaciones en curso terminadas");
    } else {
        vd::log::warn(console_target, "el servicio se cierra con {} operación(es) aún en curso",
                      left ? *left : in_flight);
    }
}

// The state, then the server with the management loop started once by it.
async::Task<vd::Result<void, ipc::IpcError>> serve(std::string pipe_name, async::ShutdownReceiver shutdown) {
    auto state = new_service_state();
    // Real-time protection comes back on when it was left on.
    security::apply_realtime_state(state->security, state->scan_site);
    const auto executor = co_await asio::this_coro::executor;
    auto start_management = [state, executor, shutdown] {
        async::spawn_detached(executor, management_loop(state, shutdown.clone()));
    };
    auto serving = ipc::serve_pipe(state, std::move(pipe_name), shutdown, std::move(start_management));
    auto result = co_await std::move(serving);
    auto stopping = stop_work(state);
    co_await std::move(stopping);
    co_return result;
}

}  // namespace

void block_stop_signals() {
    sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_stop_signals(std::shared_ptr<async::ShutdownSignal> signal, StopSignals mode) {
    std::thread([signal = std::move(signal), mode] {
        sigset_t set = stop_signal_set();
        if (mode == StopSignals::service) sigdelset(&set, SIGINT);
        for (;;) {
            int received = 0;
            // A watcher that cannot wait stops the service at once rather than never.
            const bool waited = sigwait(&set, &received) == 0;
            signal->raise();
            if (mode == StopSignals::service && waited) continue;
            signal->close();
            // Later signals get their default action: this thread takes them unblocked.
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGINT, &dfl, nullptr);
            sigaction(SIGTERM, &dfl, nullptr);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            for (;;) ::pause();
        }
    }).detach();
}

async::Task<void> run_console(std::string pipe_name) {
    auto signal = std::make_shared<async::ShutdownSignal>();
    auto receiver = signal->subscribe();
    watch_stop_signals(signal, StopSignals::console);
    signal.reset();  // the watcher holds the sending side now
    auto serving = serve(std::move(pipe_name), std::move(receiver));
    auto result = co_await std::move(serving);
    if (!result) {
        vd::log::error(console_target, "el servicio terminó con error: {}", ipc::ipc_error_display(result.error()));
        std::fflush(stdout);
        std::_Exit(1);
    }
}

int run_service() {
    if (!platform::started_by_service_manager()) {
        vd::log::error(console_target, "no se pudo iniciar como servicio: {}",
                       "el programa no fue iniciado por systemd (falta NOTIFY_SOCKET)");
        return 1;
    }
    auto signal = std::make_shared<async::ShutdownSignal>();
    auto receiver = signal->subscribe();
    watch_stop_signals(signal, StopSignals::service);

    // Running is reported before anything is built; requests cannot come yet
    // because the socket does not exist.
    if (auto ready = platform::notify_ready(); !ready) {
        vd::log::error(service_target, "error en el servicio: {}", ready.error().message);
        return 1;
    }
    auto runtime = async::Runtime::create();
    if (!runtime) {
        std::fputs("no se pudo crear el runtime\n", stderr);
        std::_Exit(101);
    }
    auto result = (*runtime)->block_on(serve(std::string(FIXED_PIPE_NAME), std::move(receiver)));
    if (!result) {
        vd::log::error(service_target, "el servicio terminó con error: {}", ipc::ipc_error_display(result.error()));
    }
    if (auto stopping = platform::notify_stopping(); !stopping) {
        vd::log::error(service_target, "error en el servicio: {}", stopping.error().message);
    }
    (*runtime)->shutdown();
    signal->close();
    // systemd reads the exit status as the stopped report: 1 after a server error.
    return result ? 0 : 1;
}

}  // namespace vd::service
