#pragma once
// Who may change the machine, as the system's authority (polkit) decides it:
// may this peer process perform this action? The person at the active
// session usually may, anyone else after an administrator's password.
//
// A narrow interface, so that tests hand in their own answer where no polkit
// runs. The real one asks org.freedesktop.PolicyKit1 over the system bus
// with sd-bus; each check opens its own bus connection (nothing is cached
// between checks) and BLOCKS until polkit answers or the bound passes, which
// may include the time a person takes to type a password: run it as a
// blocking job.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vd/base/result.hpp"

namespace vd::platform {

// The process asking, as the kernel named it (never as it names itself).
struct AuthoritySubject {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot; 0: unknown
    std::uint32_t uid = UINT32_MAX;
    int pidfd = -1;  // borrowed for the call; -1: none
};

enum class AuthorityVerdict : std::uint8_t {
    allowed,
    challenge,  // allowed only after authenticating, which was not offered or not done
    refused,
};

struct AuthorityRequest {
    std::string_view action;  // a polkit action id
    AuthoritySubject subject;
    // Lets the session's authentication agent ask for a password.
    bool allow_interaction = true;
};

class Authority {
public:
    virtual ~Authority() = default;
    // The verdict; an error when no authority answered: no bus (`io_error`),
    // no polkit on it or polkit failed (`io_error`), no answer within the
    // bound (`timeout`). The message says which, for the log.
    virtual Result<AuthorityVerdict> check(const AuthorityRequest& request) = 0;
};

struct PolkitSettings {
    // Long enough for a person to type a password in the agent's dialog.
    std::chrono::milliseconds timeout{120'000};
    // A bus address ("unix:path=…"); none: the system bus, which
    // DBUS_SYSTEM_BUS_ADDRESS may point elsewhere.
    std::optional<std::string> bus_address;
};

std::shared_ptr<Authority> polkit_authority(PolkitSettings settings = {});

}  // namespace vd::platform
