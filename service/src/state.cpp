#include "state.hpp"

#include <unistd.h>

#include <cstdlib>

#include "call_recording.hpp"
#include "data_dir.hpp"
#include "vd/base/make_folders.hpp"
#include "dispatcher.hpp"
#include "record_text.hpp"
#include "version.hpp"
#include "vd/async/blocking.hpp"
#include "vd/base/log.hpp"
#include "vd/optimize/power.hpp"
#include "vd/platform/system_info.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/security/external.hpp"
#include "vd/server/address.hpp"

namespace vd::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vd_service";

// A keyed call in flight; a call dropped before it answered (its connection
// ended) still tells the history that it will file nothing.
class KeyedCall {
public:
    KeyedCall(std::shared_ptr<OpHistory> history, std::string_view key) : history_(std::move(history)), key_(key) {
        history_->begin_keyed(key_);
    }
    KeyedCall(const KeyedCall&) = delete;
    KeyedCall& operator=(const KeyedCall&) = delete;
    ~KeyedCall() {
        if (history_) history_->end_keyed(key_);
    }
    void file(std::string id) { std::exchange(history_, nullptr)->file_running(key_, std::move(id)); }

private:
    std::shared_ptr<OpHistory> history_;
    std::string_view key_;
};

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

platform::DeviceMap build_device_map(const platform::DriveMap& drives, const std::optional<std::string>& text) {
    platform::DeviceMap map;
    if (auto mountinfo = platform::read_small_file("/proc/self/mountinfo", 16 << 20))
        map = platform::DeviceMap::derive(drives, *mountinfo);
    if (!text || text->empty()) return map;
    auto mapped = platform::DeviceMap::parse(*text);
    if (!mapped) {
        // A wrong map must not leave the host's own disks standing in for the images meant.
        log::error(kLogTarget, "{}; no se lee ningún disco", mapped.error().message);
        return platform::DeviceMap{};
    }
    map.override_with(*mapped);
    return map;
}

std::shared_ptr<OpHistory> history_for(const ServiceSetup& setup) {
    switch (setup.history) {
        case ServiceSetup::History::process_wide: return load_op_history_once(setup.data_dir);
        case ServiceSetup::History::own: return OpHistory::load(setup.data_dir);
        case ServiceSetup::History::none: break;
    }
    return nullptr;
}

// A scan holds the site by reference count; the runner is an alias into
// the installation, which the site keeps alive.
security::ScanSitePtr scan_site_of(const std::shared_ptr<const platform::Installation>& inst) {
    auto site = std::make_shared<security::ScanSite>();
    site->drives = inst->drives();
    site->drive_roots = inst->folders().drive_roots;
    site->users_folder = inst->users_dir();
    site->windows_folder = inst->windows_dir();
    site->program_files = inst->env().get("ProgramFiles");
    site->runner = std::shared_ptr<const platform::Runner>(inst, &inst->runner());
    return site;
}

}  // namespace

ServiceState::ServiceState(Parts parts)
    : data_dir(std::move(parts.data_dir)),
      manage_file(data_dir / "management.json"),
      started_mono(std::chrono::steady_clock::now()),
      started_at(unix_now()),
      device_name(std::move(parts.device_name)),
      installation(std::move(parts.installation)),
      process_table(std::move(parts.process_table)),
      history(std::move(parts.history)),
      security(std::move(parts.security)),
      scan_site(std::move(parts.scan_site)),
      server(std::move(parts.server)),
      recovery(std::move(parts.recovery)),
      uninstall(std::move(parts.uninstall)),
      service_elevated(std::move(parts.service_elevated)),
      authority(parts.authority ? std::move(parts.authority) : platform::polkit_authority()),
      manage(std::move(parts.manage)),
      manage_clock(std::move(parts.manage_clock)),
      summary_cache(std::move(parts.clock)) {}

ServiceSetup ServiceSetup::from_process(fs::path data_dir) {
    ServiceSetup setup;
    setup.data_dir = std::move(data_dir);
    setup.drives = env_text("VELDRIN_DRIVES");
    setup.devices = env_text("VELDRIN_DEVICES");
    setup.system_drive = env_text("SystemDrive");
    setup.system_root = env_text("SystemRoot");
    setup.windows_env = platform::WindowsEnv::service_defaults();
    setup.device_name = device_name_from_env();
    setup.server_agent = server::AgentSettings::from_env();
    setup.clamscan = security::clamscan_setting_from_env();
    setup.history = History::process_wide;
    return setup;
}

std::shared_ptr<const platform::Installation> build_installation(const ServiceSetup& setup) {
    auto drives = setup.drives && !setup.drives->empty() ? platform::DriveMap::parse(*setup.drives)
                                                         : Result<platform::DriveMap>(platform::DriveMap{});
    if (!drives) {
        // A root service must not fall back to maintaining "/" when the map
        // it was given is wrong: it maintains nothing instead.
        log::error(kLogTarget, "VELDRIN_DRIVES no es válido ({}); no se mantiene ninguna unidad",
                   drives.error().message);
        drives = std::move(platform::DriveMap::from_list({})).value();
    }
    auto folders = platform::windows_folders(*drives, setup.system_drive, setup.system_root);
    auto inst = std::make_shared<platform::Installation>(std::move(*drives), std::move(folders), setup.windows_env);
    inst->devices() = build_device_map(inst->drives(), setup.devices);
    optimize::install_powercfg(inst->runner(), inst->registry(), inst->env());
    return inst;
}

std::string device_name_from_env() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(name);
        if (value && platform::is_valid_utf8(value)) return value;
    }
    return "equipo";
}

std::shared_ptr<ServiceState> new_service_state() { return build_service_state(ServiceSetup::from_process(data_dir())); }

std::shared_ptr<ServiceState> build_service_state(ServiceSetup setup) {
    ServiceState::Parts parts;
    // First, before any part puts a file in it: the data folder and only it
    // decides its mode. A part that finds no folder fails on its own.
    if (auto made = vd::make_folders(setup.data_dir); !made)
        log::error(kLogTarget, "no se pudo crear la carpeta de datos: {}", made.error().message);
    parts.data_dir = setup.data_dir;
    parts.device_name = setup.device_name;
    parts.installation = build_installation(setup);
    // The security folders must be the service's own; without them security
    // stays off for the run and start_security logs why.
    parts.security = security::start_security(
        {setup.data_dir.string(), ::geteuid(), security::builtin_signing_keys(), setup.clamscan});
    parts.scan_site = scan_site_of(parts.installation);
    parts.history = history_for(setup);
    parts.server = server::ServerConnection::load(
        server::ConnectionConfig{setup.data_dir, std::string(kVersion), setup.device_name,
                                 server::server_url_from_config(setup.data_dir), setup.server_agent});
    // Without a key the service still starts: only signed requests fail, each with this error.
    if (const auto& key_error = parts.server->key_error())
        log::error(kLogTarget, "no se pudo cargar la clave del dispositivo: {}", key_error->message());
    parts.recovery = std::make_shared<recover::RecoveryState>();
    // The uninstaller's folder is made only when a backup needs it.
    parts.uninstall = std::make_shared<uninstall::UninstallState>(
        setup.data_dir / "uninstall", uninstall::installation_host(parts.installation), parts.installation);
    if (setup.service_elevated) parts.service_elevated = std::move(setup.service_elevated);
    parts.authority = std::move(setup.authority);
    parts.manage = load_manage_store(setup.data_dir / "management.json");
    parts.process_table = std::make_shared<optimize::ProcessTable>(parts.installation->drives());
    parts.clock = std::move(setup.clock);
    parts.manage_clock = std::move(setup.manage_clock);
    return std::make_shared<ServiceState>(std::move(parts));
}

std::shared_ptr<ServiceState> build_service_state(const fs::path& dir) {
    auto setup = ServiceSetup::from_process(dir);
    setup.history = ServiceSetup::History::own;
    return build_service_state(std::move(setup));
}

async::Task<ipc::Reply> ServiceState::handle(ipc::Request request, ipc::ClientInfo client) {
    // Holding the state keeps it alive for the whole call, whoever lets go first.
    auto self = shared_from_this();
    auto plan = recording_plan(request.call);
    // The stop waits for this call until its record is closed.
    std::optional<WorkStop::Hold> held;
    if (plan && history) held.emplace(work_stop.hold());
    std::optional<std::string> record_id;
    std::optional<KeyedCall> keyed;
    if (plan && history) {
        ipc::OpRecord record;
        record.id = new_record_id();
        record.start = unix_now();
        record.section = std::string(plan->section);
        record.action = clip_text(plan->action);
        record.status = "running";
        if (plan->target) record.target = clip_text(*plan->target);
        record_id = record.id;
        if (plan->running_key) keyed.emplace(history, *plan->running_key);
        // Saving writes and flushes the file: that is work for the pool.
        auto open_record = [h = history, record = std::move(record)]() mutable { h->append(std::move(record)); };
        (void)co_await async::run_blocking(std::move(open_record));
    }

    ipc::Reply reply = co_await handle_call(self, std::move(request.call), client);

    if (!record_id) co_return reply;
    // A keyed call that was not refused has started its job, which closes
    // the record when it ends.
    if (keyed && !std::holds_alternative<ipc::Reply::Error>(reply.value)) {
        keyed->file(*record_id);
        co_return reply;
    }
    keyed.reset();
    auto outcome = record_outcome(reply);
    auto close_record = [h = history, id = std::move(*record_id), outcome = std::move(outcome)] {
        h->update_op_record(id, outcome.status, outcome.summary,
                            outcome.error ? std::optional<std::string_view>(*outcome.error) : std::nullopt);
    };
    (void)co_await async::run_blocking(std::move(close_record));
    co_return reply;
}

}  // namespace vd::service
