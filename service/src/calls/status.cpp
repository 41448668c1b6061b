// ping, status and about.

#include <chrono>

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "data_dir.hpp"
#include "host_facts.hpp"
#include "status_about.hpp"
#include "vd/platform/system_info.hpp"
#include "vd/platform/windows_version.hpp"

namespace vd::service {

async::Task<Reply> handle(Context&, Call::Ping) { co_return Reply{Reply::Pong{}}; }

async::Task<Reply> handle(Context& ctx, Call::Status) {
    // Both times come from the steady clock, so setting the system's clock does not distort the
    // difference between them.
    co_return Reply{
        build_service_status(ctx.state->started_mono, std::chrono::steady_clock::now(), ctx.state->service_elevated())};
}

async::Task<Reply> handle(Context& ctx, Call::About) {
    ServiceState& state = *ctx.state;
    ServiceFacts facts;
    facts.security_available = state.security != nullptr;
    {
        // The block releases the mutex before the co_await below. Held across it, the coroutine
        // could resume on another thread and unlock there, which std::mutex does not allow.
        std::lock_guard lock(state.manage_mutex);
        facts.remote_enabled = state.manage.settings.remote_enabled;
    }
    facts.server_url = state.server->server_url();
    facts.server_contact = state.server->contact_state();

    // Lets one blocking job hand back both results.
    struct Gathered {
        SystemInfo system;
        platform::WindowsVersion windows;
    };
    // The hive is a file of the installation: read it with the other blocking work.
    auto out = co_await async::run_blocking([inst = ctx.installation] {
        return Gathered{collect_system_info(inst->drives()), platform::read_windows_version(inst->registry())};
    });
    // A failed job fails the whole answer; no partly filled reply is sent.
    if (!out) co_return ipc::error_reply(ErrorCode::internal, "no se pudo leer la información del equipo");

    facts.elevated = state.service_elevated();
    facts.history_available = state.history != nullptr;
    AboutInputs in;
    in.facts = std::move(facts);
    in.system = std::move(out->system);
    in.windows = std::move(out->windows);
    in.device_name = platform::host_name();
    in.arch = std::string(platform::host_arch());
    in.user = interactive_user_name();
    in.service_started = state.started_at;
    auto exe = current_executable();
    // Portable needs both a known executable path and the flag beside it. The VELDRIN_DATA_DIR
    // variable plays no part here, so this can be true while the data directory is elsewhere.
    in.portable = exe && portable_data_dir(*exe).has_value();
    co_return Reply{build_about_info(std::move(in))};
}

}  // namespace vd::service
