#pragma once
// The shared service state: everything lasting in the service, built once
// before the pipe exists and shared by every connection, call, job and the
// management loop. It is the pipe server's request handler.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "data_dir.hpp"
#include "manage_clock.hpp"
#include "manage_store.hpp"
#include "op_history.hpp"
#include "summary_cache.hpp"
#include "work_stop.hpp"
#include "vd/async/mutex.hpp"
#include "vd/async/shutdown.hpp"
#include "vd/async/task.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/ipc/server.hpp"
#include "vd/optimize/processes.hpp"
#include "vd/platform/authority.hpp"
#include "vd/platform/installation.hpp"
#include "vd/platform/win_env.hpp"
#include "vd/recover/state.hpp"
#include "vd/security/scan_job.hpp"
#include "vd/security/state.hpp"
#include "vd/server/connection.hpp"
#include "vd/uninstall/state.hpp"

namespace vd::service {

// What start-up reads from outside the data directory. The program takes it
// from its own environment; tests hand in their own.
struct ServiceSetup {
    std::filesystem::path data_dir;
    std::optional<std::string> drives;        // VELDRIN_DRIVES; none or empty: C: is "/"
    std::optional<std::string> devices;       // VELDRIN_DEVICES, laid over the devices of the mounts
    std::optional<std::string> system_drive;  // SystemDrive
    std::optional<std::string> system_root;   // SystemRoot
    platform::WindowsEnv windows_env;         // what the installation's programs see
    std::string device_name;
    server::AgentSettings server_agent;  // VELDRIN_CA_FILE for the program
    std::optional<std::string> clamscan;  // VELDRIN_CLAMSCAN, an empty value too
    enum class History : std::uint8_t {
        process_wide,  // the one store of the process
        own,           // a store of this state's own
        none,          // the history is not available
    };
    History history = History::own;
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
    // Whether the service itself runs elevated (as root); tests give their own answer.
    std::function<bool()> service_elevated = &is_elevated;
    // Who decides for peers that are not root; none: polkit on the system bus.
    std::shared_ptr<platform::Authority> authority;
    // The management loop's wall clock and waits; tests move their own.
    ManageClock manage_clock;

    // From the process's environment, with the process-wide history.
    static ServiceSetup from_process(std::filesystem::path data_dir);
};

// The maintained installation as start-up builds it: the drive map (a map
// that does not read maintains nothing, never "/"), the device map (the
// devices of the mounts behind the drives with VELDRIN_DEVICES over them; a
// device map that does not read maps no device), the folders from
// SystemDrive and SystemRoot, the registry, and powercfg answered in-process.
std::shared_ptr<const platform::Installation> build_installation(const ServiceSetup& setup);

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
    const std::shared_ptr<const platform::Installation> installation;
    const std::shared_ptr<optimize::ProcessTable> process_table;
    // Null when the history is not available; the process-wide store otherwise.
    const std::shared_ptr<OpHistory> history;
    // Null when the security folders could not be prepared at start.
    const std::shared_ptr<security::SecurityState> security;
    // What a security scan reaches of the installation; never null.
    const security::ScanSitePtr scan_site;
    // The management server: address, device key, last contact. Always present.
    const std::shared_ptr<server::ServerConnection> server;
    const std::shared_ptr<recover::RecoveryState> recovery;
    // Applications listed since start and the last leftover search.
    const std::shared_ptr<uninstall::UninstallState> uninstall;
    // Asked at every guarded call: the service's rights can change while it runs.
    const std::function<bool()> service_elevated;
    // Asked for every act or admin call of a peer that is not root; never null.
    const std::shared_ptr<platform::Authority> authority;

    // Guards `manage`.
    std::mutex manage_mutex;
    ManageStore manage;

    // The management loop's clock and what its poll cycles share.
    const ManageClock manage_clock;
    RemotePollState remote_poll;

    // Held by every run that deletes files, across the whole job.
    async::Mutex maintenance_lock;
    // Raised when the service stops; recorded calls and maintenance runs
    // hold it until their records are closed.
    WorkStop work_stop;

    SummaryCache summary_cache;
    // Summaries measure one at a time: the later ones take the first one's
    // figures, and one summary never mistakes another's measuring for a cleaning.
    async::Mutex summary_gather;

    struct Parts {
        std::filesystem::path data_dir;
        std::shared_ptr<const platform::Installation> installation;
        std::shared_ptr<optimize::ProcessTable> process_table;
        std::shared_ptr<OpHistory> history;
        std::shared_ptr<security::SecurityState> security;
        security::ScanSitePtr scan_site;
        std::shared_ptr<server::ServerConnection> server;
        std::shared_ptr<recover::RecoveryState> recovery;
        std::shared_ptr<uninstall::UninstallState> uninstall;
        std::function<bool()> service_elevated = &is_elevated;
        std::shared_ptr<platform::Authority> authority;
        ManageStore manage;
        std::string device_name;
        SteadyClock clock;
        ManageClock manage_clock;
    };
    explicit ServiceState(Parts parts);
};

// Builds the state for this process from the data directory and the
// environment. Never fails; every problem leaves a part out or takes defaults.
std::shared_ptr<ServiceState> new_service_state();

// Start-up in its fixed order from a given setup.
std::shared_ptr<ServiceState> build_service_state(ServiceSetup setup);

// The process's environment over a given data directory, with a history of
// its own instead of the process-wide one.
std::shared_ptr<ServiceState> build_service_state(const std::filesystem::path& data_dir);

// COMPUTERNAME, else HOSTNAME, else "equipo" (an empty value counts).
std::string device_name_from_env();

// The background management work (management.cpp): a tick 5 seconds after
// the start and then 60 seconds after each tick ends, until the shutdown
// signal, when it lets go of the state.
async::Task<void> management_loop(std::shared_ptr<ServiceState> state, async::ShutdownReceiver shutdown);

}  // namespace vd::service
