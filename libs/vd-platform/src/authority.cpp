/*
 * Asks polkit over D-Bus whether a process may perform an action, and turns the answer into
 * allowed, challenge or refused. Each check opens its own connection, builds one
 * CheckAuthorization call, waits for the reply and releases everything on return, so checks share
 * nothing but constant settings. Bus and polkit failures come back as errors and not as a verdict,
 * so a caller can tell a refusal from a missing answer.
 */
#include "vd/platform/authority.hpp"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vd/base/os_error.hpp"

namespace vd::platform {

namespace {

constexpr const char* polkit_name = "org.freedesktop.PolicyKit1";
constexpr const char* polkit_path = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* polkit_interface = "org.freedesktop.PolicyKit1.Authority";
// Bit 0 of the flags argument: polkit may ask the user to authenticate before it replies.
constexpr std::uint32_t allow_user_interaction = 0x1;

struct BusDeleter {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd_bus_error owns its texts until freed.
struct BusError {
    // sd_bus_call needs an initialised error to write into, and freeing one that was never set
    // does nothing.
    sd_bus_error e = SD_BUS_ERROR_NULL;
    BusError() = default;
    // A copy would make two destructors free the same texts.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&e); }
};

// sd-bus returns failures as negative errno values, so r must be negative here: -2 becomes 2,
// ENOENT.
Error bus_failure(std::string_view what, int r) {
    return Error{ErrorCode::io_error, fmt::format("{}: {}", what, os_error_text(-r))};
}

Result<BusPtr> open_bus(const PolkitSettings& settings) {
    sd_bus* raw = nullptr;
    if (!settings.bus_address) {
        if (int r = sd_bus_open_system(&raw); r < 0) return fail(bus_failure("no hay bus del sistema", r));
        return BusPtr(raw);
    }
    if (int r = sd_bus_new(&raw); r < 0) return fail(bus_failure("sd_bus_new", r));
    // Owned from here on, so the early returns below release the half-built connection.
    BusPtr bus(raw);
    if (int r = sd_bus_set_address(bus.get(), settings.bus_address->c_str()); r < 0)
        return fail(bus_failure("dirección de bus no válida", r));
    // Makes sd_bus_start register with the bus daemon, without which calls could not be addressed
    // to polkit by name. It has to be set before the start.
    sd_bus_set_bus_client(bus.get(), 1);
    if (int r = sd_bus_start(bus.get()); r < 0) return fail(bus_failure("no hay bus del sistema", r));
    return bus;
}

// ("unix-process", {pid, start-time, uid[, pidfd]}): polkit 121 and later
// name the process by the pidfd, earlier ones by pid and start time.
int append_subject(sd_bus_message* m, const AuthoritySubject& subject) {
    int r = sd_bus_message_open_container(m, 'r', "sa{sv}");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "s", "unix-process")) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
    if ((r = sd_bus_message_append(m, "{sv}", "pid", "u", subject.pid)) < 0) return r;
    if ((r = sd_bus_message_append(m, "{sv}", "start-time", "t", subject.start_ticks)) < 0) return r;
    if ((r = sd_bus_message_append(m, "{sv}", "uid", "i", static_cast<std::int32_t>(subject.uid))) < 0) return r;
    if (subject.pidfd >= 0) {
        // Type h stores a duplicate of the descriptor in the message; the caller's own stays open
        // and remains the caller's to close.
        if ((r = sd_bus_message_append(m, "{sv}", "pidfd", "h", subject.pidfd)) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

class PolkitAuthority final : public Authority {
public:
    explicit PolkitAuthority(PolkitSettings settings) : settings_(std::move(settings)) {}

    Result<AuthorityVerdict> check(const AuthorityRequest& request) override {
        auto bus = VD_TRY(open_bus(settings_));
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus.get(), &raw, polkit_name, polkit_path, polkit_interface,
                                               "CheckAuthorization");
        if (r < 0) return fail(bus_failure("CheckAuthorization", r));
        MessagePtr call(raw);
        // The request's action need not end in a NUL, and sd-bus reads a C string.
        const std::string action(request.action);
        // The order follows the method's signature: subject, action id, details, flags,
        // cancellation id. The 0 is the entry count of an empty details dictionary. The chain
        // stops at the first failure and leaves its code in r.
        if ((r = append_subject(call.get(), request.subject)) < 0 ||
            (r = sd_bus_message_append(call.get(), "s", action.c_str())) < 0 ||
            (r = sd_bus_message_append(call.get(), "a{ss}", 0)) < 0 ||
            (r = sd_bus_message_append(call.get(), "u", request.allow_interaction ? allow_user_interaction : 0u)) < 0 ||
            (r = sd_bus_message_append(call.get(), "s", "")) < 0) {
            return fail(bus_failure("CheckAuthorization", r));
        }
        BusError error;
        sd_bus_message* reply_raw = nullptr;
        // sd-bus counts in microseconds, so 5000 ms becomes 5000000. A zero would select the
        // library's default timeout.
        const auto usec = static_cast<std::uint64_t>(settings_.timeout.count()) * 1000u;
        r = sd_bus_call(bus.get(), call.get(), usec, &error.e, &reply_raw);
        MessagePtr reply(reply_raw);
        if (r < 0) {
            // Tested before the bus error, which sd_bus_call may also fill in on a timeout; the
            // other order would hide the timeout code.
            if (r == -ETIMEDOUT) {
                return fail(ErrorCode::timeout,
                            fmt::format("polkit no respondió en {} ms", settings_.timeout.count()));
            }
            if (sd_bus_error_is_set(&error.e)) {
                return fail(ErrorCode::io_error, fmt::format("polkit no disponible: {}: {}", error.e.name,
                                                             error.e.message ? error.e.message : ""));
            }
            return fail(bus_failure("polkit no disponible", r));
        }
        int authorized = 0;
        int challenge = 0;
        // The reply is one structure of two booleans and a dictionary. sd-bus writes each boolean
        // as an int, and the dictionary is left unread.
        if ((r = sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}")) < 0 ||
            (r = sd_bus_message_read(reply.get(), "bb", &authorized, &challenge)) < 0) {
            return fail(bus_failure("respuesta de polkit no válida", r));
        }
        // Authorized wins over challenge. A challenge means that authentication could still grant
        // the action.
        if (authorized) return AuthorityVerdict::allowed;
        return challenge ? AuthorityVerdict::challenge : AuthorityVerdict::refused;
    }

private:
    const PolkitSettings settings_;
};

}  // namespace

std::shared_ptr<Authority> polkit_authority(PolkitSettings settings) {
    return std::make_shared<PolkitAuthority>(std::move(settings));
}

}  // namespace vd::platform
