/*
 * Installs, starts, stops and removes a systemd service, and lets the running service report its
 * state to systemd. ServiceManager writes the unit and policy files into configured folders and
 * drives systemd by running systemctl through run_program. It remembers nothing about the service
 * and asks for its active state each time. Installing writes the files before systemd is told to
 * reload, enable and start; removing stops and disables the service before the unit file goes. The
 * notify functions belong to the service process itself and depend on the NOTIFY_SOCKET variable.
 */
#include "vd/platform/service_manager.hpp"

#include "vd/base/os_error.hpp"
#include "vd/platform/runner.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

namespace vd::platform {

namespace {

constexpr std::string_view manager_error_prefix =
    "No se pudo abrir el Administrador de servicios (¿ejecutas como administrador?): ";

// For failures that missing administrator rights would explain; system_error gives the bare system
// text for the others.
vd::Error manager_error(std::string detail) {
    return vd::Error{vd::ErrorCode::service_manager, std::string(manager_error_prefix) + detail};
}

vd::Error system_error(int err) { return vd::Error{vd::ErrorCode::service_manager, os_error_text(err)}; }

std::string trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return std::string(s);
}

// '%' starts a specifier in every unit setting.
std::string escape_specifiers(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%%";
        else if (c == '\n' || c == '\r') out += ' ';  // a setting is one line
        else out += c;
    }
    return out;
}

// Writes the unit beside its final name, then renames it into place: a reader
// never sees half a unit, and a link at the temporary name is never followed.
vd::Status write_unit_file(const std::filesystem::path& path, const std::string& text) {
    auto tmp = path;
    tmp += ".tmp";
    // A leftover from an interrupted write has to go first, because O_EXCL below refuses an
    // existing name. Finding none is the normal case.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS) return vd::fail(manager_error(os_error_text(err)));
        return vd::fail(system_error(err));
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        // ENOENT can only mean that the folder is missing, since the file is about to be created;
        // the message therefore names the folder.
        if (err == EACCES || err == EPERM || err == EROFS || err == ENOENT)
            return vd::fail(manager_error(fmt::format("{}: {}", path.parent_path().string(), os_error_text(err))));
        return vd::fail(system_error(err));
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked for, so done marks where the next call goes on.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, because close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return vd::fail(system_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing to an empty file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return vd::fail(system_error(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return vd::fail(system_error(err));
    }
    return vd::ok();
}

// States in between, such as activating or deactivating, do not count as stopped, so stop waits
// through them.
bool is_stopped(std::string_view state) { return state == "inactive" || state == "failed"; }

}  // namespace

// A variable that is set but empty counts as unset and leaves the default in place.
ServiceManagerConfig ServiceManagerConfig::from_env() {
    ServiceManagerConfig config;
    if (const char* dir = std::getenv("VELDRIN_UNIT_DIR"); dir && *dir) config.unit_dir = dir;
    if (const char* ctl = std::getenv("VELDRIN_SYSTEMCTL"); ctl && *ctl) config.systemctl = ctl;
    if (const char* dir = std::getenv("VELDRIN_POLKIT_DIR"); dir && *dir) config.policy_dir = dir;
    return config;
}

// Reads the number after the first "systemd ": "systemd 254 (x)" gives 254, as from_chars stops at
// the blank. 0 means unknown, and render_unit then treats systemd as old and leaves out the newer
// settings.
int parse_systemd_version(std::string_view text) {
    constexpr std::string_view word = "systemd ";
    auto at = text.find(word);
    if (at == std::string_view::npos) return 0;
    text.remove_prefix(at + word.size());
    int version = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
    return ec == std::errc() ? version : 0;
}

// Follows systemd's rules for ExecStart, not a shell's. An empty word or one with a blank, control
// character, quote, backslash or semicolon is put in double quotes; a percent sign is doubled with
// or without them. /opt/a b/50% becomes "/opt/a b/50%%".
std::string quote_exec_word(std::string_view word) {
    bool plain = !word.empty();
    // Read as unsigned so that UTF-8 bytes above 0x7f are not taken for control characters and
    // pass through unchanged.
    for (unsigned char c : word) {
        if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == 0x7f || c == ';') plain = false;
    }
    std::string out;
    if (!plain) out += '"';
    for (unsigned char c : word) {
        switch (c) {
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < ' ' || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
        }
    }
    if (!plain) out += '"';
    return out;
}

std::string render_unit(const ServiceDefinition& service, int systemd_version) {
    // Carries its own line ends, so when it stays empty the unit gets no blank line in its place.
    std::string restart_steps;
    if (systemd_version >= 254) {
        // 5 s, then growing to 30 s; the closest systemd comes to "5, 5, then 30".
        restart_steps = "RestartSteps=2\nRestartMaxDelaySec=30\n";
    }
    // The three placeholders take the description, the program and the restart steps, in that
    // order. Type=notify ties the unit to notify_ready: systemd holds it in activating until that
    // message comes. KillMode=mixed sends SIGTERM to the main process alone and SIGKILL later to
    // whatever remains of the unit.
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "After=local-fs.target\n"
        // A failed service is restarted for ever, as the service control
        // manager does; systemd would otherwise give up after 5 starts.
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "{}"
        // A stop after a server failure ends with 1 and is final, as it is
        // for a service that reports itself stopped with an error.
        "RestartPreventExitStatus=1\n"
        // The socket folder, root's and readable by all, made by systemd.
        "RuntimeDirectory=veldrin\n"
        "RuntimeDirectoryMode=0755\n"
        "KillMode=mixed\n"
        "TimeoutStopSec=20\n"
        // systemd's soft limit of 1024 is below the 4096 connections the
        // server admits; this also covers 512 blocking jobs each holding a
        // walk's 65 open folders, with room to spare.
        "LimitNOFILE=65536\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        escape_specifiers(service.description), quote_exec_word(service.program), restart_steps);
}

vd::Result<std::string> current_program_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return vd::fail(vd::Error{vd::ErrorCode::service_manager, os_error_text(errno)});
    // readlink cuts a long path without an error and adds no NUL, so a result that fills the
    // buffer may be incomplete and is refused.
    if (static_cast<std::size_t>(n) >= buf.size()) {
        return vd::fail(vd::Error{vd::ErrorCode::service_manager, os_error_text(ENAMETOOLONG)});
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::filesystem::path ServiceManager::unit_path(std::string_view name) const {
    return config_.unit_dir / fmt::format("{}.service", name);
}

// Looks for the unit file only and does not ask systemd. lstat does not follow links, so a unit
// that is a link counts even when its target is gone.
bool ServiceManager::installed(std::string_view name) const {
    struct stat st{};
    return ::lstat(unit_path(name).c_str(), &st) == 0;
}

vd::Result<std::string> ServiceManager::systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(config_.systemctl);
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.time_limit = config_.command_timeout;
    options.max_output_bytes = 64 * 1024;
    auto ran = run_program(argv, options);
    if (!ran) {
        return vd::fail(manager_error(fmt::format("{}: {}", config_.systemctl, ran.error().message)));
    }
    if (ran->exit_code != 0) {
        // The program's error text goes into the message; if it wrote none there, its normal
        // output is used.
        std::string err = trim(ran->err);
        if (err.empty()) err = trim(ran->out);
        return vd::fail(vd::Error{vd::ErrorCode::service_manager,
                                  fmt::format("{} {} terminó con el código {}{}{}", config_.systemctl,
                                              args.empty() ? "" : args.front(), ran->exit_code,
                                              err.empty() ? "" : ": ", err)});
    }
    return std::move(ran->out);
}

// With --value systemctl prints the bare word and a line break. The trim matters because callers
// compare the whole string.
vd::Result<std::string> ServiceManager::active_state(std::string_view name) {
    auto out = VD_TRY(systemctl({"show", "--property=ActiveState", "--value", fmt::format("{}.service", name)}));
    return trim(out);
}

// Each step relies on the one before: systemd sees the new unit only after daemon-reload, and
// enable and start need it loaded. Run over an installed service, this rewrites the files but
// leaves an active service running, so a changed program path counts from its next start.
vd::Status ServiceManager::install(const ServiceDefinition& service) {
    // The version decides which restart settings this systemd reads.
    int version = 0;
    if (auto v = systemctl({"--version"})) version = parse_systemd_version(*v);
    else return vd::fail(std::move(v).error());

    VD_TRYV(write_unit_file(unit_path(service.name), render_unit(service, version)));
    if (!service.policy_file.empty()) {
        // polkit's folder exists wherever polkit is installed; without polkit
        // the file waits there for it.
        std::error_code ec;
        // The error is not looked at here: if the folder is still missing, the write below fails
        // with a message that names it.
        std::filesystem::create_directories(config_.policy_dir, ec);
        VD_TRYV(write_unit_file(config_.policy_dir / service.policy_file, service.policy_text));
    }
    const std::string unit = fmt::format("{}.service", service.name);
    VD_TRY(systemctl({"daemon-reload"}));
    VD_TRY(systemctl({"enable", unit}));
    auto state = VD_TRY(active_state(service.name));
    if (state == "active") return vd::ok();
    // --no-block returns once the start is queued, so success here means requested, not running.
    VD_TRY(systemctl({"start", "--no-block", unit}));
    return vd::ok();
}

// A service that is already active is left alone. As in install, success means the start was
// queued.
vd::Status ServiceManager::start(std::string_view name) {
    if (!installed(name)) {
        return vd::fail(vd::Error{vd::ErrorCode::service_manager, fmt::format("el servicio {} no está instalado", name)});
    }
    auto state = VD_TRY(active_state(name));
    if (state == "active") return vd::ok();
    VD_TRY(systemctl({"start", "--no-block", fmt::format("{}.service", name)}));
    return vd::ok();
}

vd::Status ServiceManager::stop(std::string_view name) {
    if (!installed(name)) {
        return vd::fail(vd::Error{vd::ErrorCode::service_manager, fmt::format("el servicio {} no está instalado", name)});
    }
    auto state = VD_TRY(active_state(name));
    if (is_stopped(state)) return vd::ok();
    // Whether the request is taken does not matter: the wait decides.
    (void)systemctl({"stop", "--no-block", fmt::format("{}.service", name)});
    return wait_until_stopped(name);
}

// The state is read before the clock, so there is at least one look, and a service that stops
// during the last pause still counts as stopped. If systemctl itself fails, the wait ends at once
// with that error.
vd::Status ServiceManager::wait_until_stopped(std::string_view name) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto state = VD_TRY(active_state(name));
        if (is_stopped(state)) return vd::ok();
        if (std::chrono::steady_clock::now() - start > config_.stop_timeout) {
            return vd::fail(vd::Error{vd::ErrorCode::service_manager, "El servicio no se detuvo a tiempo."});
        }
        std::this_thread::sleep_for(config_.poll_interval);
    }
}

// Can be repeated: files already gone are no error, and without a unit file the work ends after
// the policy file. A service that does not stop in time fails the call with its unit still
// installed and enabled.
vd::Status ServiceManager::uninstall(std::string_view name, std::string_view policy_file) {
    if (!policy_file.empty()) {
        // Without its unit the service asks no one: the actions go first.
        const auto path = config_.policy_dir / policy_file;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            int err = errno;
            if (err == EACCES || err == EPERM || err == EROFS) return vd::fail(manager_error(os_error_text(err)));
            return vd::fail(system_error(err));
        }
    }
    if (!installed(name)) return vd::ok();
    const std::string unit = fmt::format("{}.service", name);
    auto state = VD_TRY(active_state(name));
    if (!is_stopped(state)) {
        (void)systemctl({"stop", "--no-block", unit});
        VD_TRYV(wait_until_stopped(name));
    }
    // disable needs the unit file, so it comes before the unlink; the reload at the end makes
    // systemd drop the removed unit.
    VD_TRY(systemctl({"disable", unit}));
    if (::unlink(unit_path(name).c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS) return vd::fail(manager_error(os_error_text(err)));
        return vd::fail(system_error(err));
    }
    VD_TRY(systemctl({"daemon-reload"}));
    return vd::ok();
}

// systemd sets this variable for a Type=notify service, which tells such a start from one by hand.
bool started_by_service_manager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

namespace {
// sd_notify gives a negative error number on failure, 0 when NOTIFY_SOCKET is not set and a
// positive number once sent. The first argument 0 keeps the variable in the environment, so
// notify_stopping still works after notify_ready.
vd::Status notify(const char* state) {
    int r = ::sd_notify(0, state);
    if (r < 0) return vd::fail(vd::Error{vd::ErrorCode::service_manager, os_error_text(-r)});
    if (r == 0) return vd::fail(vd::Error{vd::ErrorCode::service_manager, "NOTIFY_SOCKET no está definido"});
    return vd::ok();
}
}  // namespace

vd::Status notify_ready() { return notify("READY=1"); }
vd::Status notify_stopping() { return notify("STOPPING=1"); }

}  // namespace vd::platform
