#pragma once
// The shared service state: everything lasting in the service, built once
// before the pipe exists and shared by every connection, call, job and the
// management loop. It is the pipe server's request handler.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "manage_store.hpp"
#include "op_history.hpp"
#include "vd/async/mutex.hpp"
#include "vd/async/shutdown.hpp"
#include "vd/async/task.hpp"
#include "vd/clean/clean.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/ipc/server.hpp"
#include "vd/optimize/processes.hpp"
#include "vd/optimize/startup.hpp"
#include "vd/optimize/summary.hpp"
#include "vd/platform/registry.hpp"
#include "vd/platform/runner.hpp"
#include "vd/platform/win_env.hpp"

namespace vd::service {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the optimisation jobs reach of the maintained installation: its
// registry hives, its environment and the program runner. Shared read-only
// by counted reference, so a job keeps it alive while it runs.
struct MaintainedInstallation {
    std::shared_ptr<const clean::CleanContext> context;  // owns the drive map
    platform::WindowsEnv env;
    std::unique_ptr<platform::Registry> registry;
    platform::Runner runner;

    optimize::Installation view() const { return {*registry, context->drives, env, runner}; }
};

// Opens the installation behind `context` (hives are read when first used).
std::shared_ptr<const MaintainedInstallation> open_installation(std::shared_ptr<const clean::CleanContext> context);

class ServiceState final : public ipc::RequestHandler,
                           public std::enable_shared_from_this<ServiceState> {
public:
    // The call recording around the dispatcher.
    async::Task<ipc::Reply> handle(ipc::Request request, ipc::ClientInfo client) override;

    const std::filesystem::path data_dir;
    const std::filesystem::path manage_file;
    const SteadyTime started_mono;
    const uint64_t started_at;
    const std::string device_name;
    const std::shared_ptr<const clean::CleanContext> clean_context;
    const std::shared_ptr<const MaintainedInstallation> installation;
    const std::shared_ptr<optimize::ProcessTable> process_table;
    // Null when the history is not available; the process-wide store otherwise.
    const std::shared_ptr<OpHistory> history;

    // Guards `manage`.
    std::mutex manage_mutex;
    ManageStore manage;

    // Held by every run that deletes files, across the whole job.
    async::Mutex maintenance_lock;

    // Guards `summary_cache`; never held across a wait or a job.
    std::mutex summary_mutex;
    std::optional<std::pair<optimize::SummaryInputs, SteadyTime>> summary_cache;

    struct Parts {
        std::filesystem::path data_dir;
        std::shared_ptr<const clean::CleanContext> clean_context;
        std::shared_ptr<const MaintainedInstallation> installation;
        std::shared_ptr<optimize::ProcessTable> process_table;
        std::shared_ptr<OpHistory> history;
        ManageStore manage;
        std::string device_name;
    };
    explicit ServiceState(Parts parts);

private:
    async::Task<ipc::Reply> recorded_call(ipc::Request request, ipc::ClientInfo client);
};

// Builds the state for this process from the data directory and the
// environment. Never fails; every problem leaves a part out or takes defaults.
std::shared_ptr<ServiceState> new_service_state();

// The same from a given data directory (tests), with a history of its own
// instead of the process-wide one.
std::shared_ptr<ServiceState> build_service_state(const std::filesystem::path& data_dir);

// COMPUTERNAME, else HOSTNAME, else "equipo" (an empty value counts).
std::string device_name_from_env();

// The background management work; for now it only waits for the shutdown
// signal and then lets go of the state.
async::Task<void> management_loop(std::shared_ptr<ServiceState> state, async::ShutdownReceiver shutdown);

}  // namespace vd::service
