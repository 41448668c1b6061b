#pragma once
// The service manager of this platform: systemd. Registration is a unit file
// plus systemctl; a running service talks back through the sd_notify protocol.

#include "vd/base/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vd::platform {

struct ServiceManagerConfig {
    std::filesystem::path unit_dir = "/etc/systemd/system";
    // Where polkit reads the actions of the programs it guards.
    std::filesystem::path policy_dir = "/usr/share/polkit-1/actions";
    std::string systemctl = "systemctl";  // a path, or a name looked up in PATH
    std::chrono::milliseconds poll_interval{300};
    std::chrono::milliseconds stop_timeout{20'000};
    std::chrono::milliseconds command_timeout{60'000};

    // VELDRIN_UNIT_DIR, VELDRIN_POLKIT_DIR and VELDRIN_SYSTEMCTL override the
    // defaults when set and not empty.
    static ServiceManagerConfig from_env();
};

struct ServiceDefinition {
    std::string name;         // "VeldrinService": the unit is NAME.service
    std::string description;  // one line
    std::string program;      // absolute path of the program, run without arguments
    // The polkit actions the service asks for, installed and removed with
    // the unit; no file when the name is empty.
    std::string policy_file;  // "NAME.policy"
    std::string policy_text;
};

// The systemd version (252 for "systemd 252 (252.39-1~deb12u2)"), 0 when unknown.
int parse_systemd_version(std::string_view version_output);

// The unit text. Restart steps (5 s twice, then 30 s) need systemd 254 or later;
// older ones restart after 5 s every time.
std::string render_unit(const ServiceDefinition& service, int systemd_version);

// One word of a unit's command line: quoted when needed, with the escapes
// systemd reads back to the same text ('%' and '$' included).
std::string quote_exec_word(std::string_view word);

// The full path of the running program.
vd::Result<std::string> current_program_path();

class ServiceManager {
public:
    explicit ServiceManager(ServiceManagerConfig config) : config_(std::move(config)) {}

    // Writes (or rewrites) the unit and the policy file, enables the unit and
    // starts it unless running.
    vd::Status install(const ServiceDefinition& service);
    // Stops the service first when it runs, then removes the unit and the
    // policy file (when named); nothing to do when neither is there.
    vd::Status uninstall(std::string_view name, std::string_view policy_file = {});
    // Starts without waiting for the start to complete; done when already running.
    vd::Status start(std::string_view name);
    // Asks for the stop and waits until stopped.
    vd::Status stop(std::string_view name);
    vd::Status wait_until_stopped(std::string_view name);

    // systemd's ActiveState of the unit ("active", "inactive", "failed", …).
    vd::Result<std::string> active_state(std::string_view name);
    bool installed(std::string_view name) const;

    const ServiceManagerConfig& config() const { return config_; }

private:
    std::filesystem::path unit_path(std::string_view name) const;
    vd::Result<std::string> systemctl(const std::vector<std::string>& args);

    ServiceManagerConfig config_;
};

// The sd_notify side of a running service.
// Whether the process was started by the service manager (NOTIFY_SOCKET set).
bool started_by_service_manager();
vd::Status notify_ready();
vd::Status notify_stopping();

}  // namespace vd::platform
