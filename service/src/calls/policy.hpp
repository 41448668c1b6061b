#pragma once
// One row per call: what the dispatcher does around its handler (the
// maintenance lock, elevation) and how the call recording files it in the
// history (section, action, target, running key). The rows are overloads of
// `call_policy` in policy.cpp, one per call and per sub-call alternative,
// with no catch-all: a call without a row does not compile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vd/ipc/calls.hpp"

namespace vd::service {

inline constexpr std::string_view kSecurityScanKey = "security_scan";
inline constexpr std::string_view kRecoverScanKey = "recover_scan";
inline constexpr std::string_view kRecoverRestoreKey = "recover_restore";

// How a call meets the maintenance lock, held by every run that deletes files.
enum class Maintenance : std::uint8_t {
    free,   // never touches it
    held,   // the dispatcher holds it across the handler, after the call is checked
    own,    // the handler takes it where it needs it, or only probes it
};

enum class Elevation : std::uint8_t {
    none,
    admin,  // both the client and the service must be elevated ("needs_admin", "service_not_elevated")
};

// How a recorded call opens its history record.
struct RecordingPlan {
    std::string action;
    std::optional<std::string> target;
    std::string_view section;
    // Set for calls whose record a background job closes when it ends.
    std::optional<std::string_view> running_key;
};

struct CallPolicy {
    Maintenance maintenance = Maintenance::free;
    Elevation elevation = Elevation::none;
    std::optional<RecordingPlan> recording;  // none: the call is not recorded
};

CallPolicy call_policy(const ipc::Call& call);

}  // namespace vd::service
