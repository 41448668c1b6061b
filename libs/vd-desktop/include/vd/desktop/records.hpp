#pragma once
// The two results that only the desktop program makes; every other result is
// a record of the protocol (vd/ipc/reply.hpp).

#include <cstdint>
#include <optional>
#include <string>

namespace vd::desktop {

// The remote-assistance session as the interface polls it. Without a session:
// not active, state "none", mode "view", no reason, 0 frames, no error.
struct RemoteStatus {
    bool active = false;  // exactly when state is "active"
    std::string state = "none";
    std::string mode = "view";  // "view" or "control"
    std::optional<std::string> reason;
    std::uint64_t frames = 0;  // frame messages the server accepted
    std::optional<std::string> error;
    friend bool operator==(const RemoteStatus&, const RemoteStatus&) = default;
};

// What an uninstaller run ended with; the code as the signed 32-bit value the
// system reports (0xC0000005 is -1073741819).
struct UninstallRunResult {
    std::optional<std::int32_t> exit_code;
    friend bool operator==(const UninstallRunResult&, const UninstallRunResult&) = default;
};

}  // namespace vd::desktop
