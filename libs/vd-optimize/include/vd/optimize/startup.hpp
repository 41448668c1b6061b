#pragma once
// Programs that start with Windows: the Run keys of the machine and of every
// loaded user hive and the Startup folders, switched on and off the way the
// system's start-up manager does it, through approval values under
// StartupApproved; the registrations themselves are never touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/clean_records.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/platform/installation.hpp"

namespace vd::optimize {

// The optimisation jobs reach the maintained installation through the
// platform's facility; everything referred to outlives the jobs.
using platform::Installation;

struct StartupError {
    enum class Kind : std::uint8_t { unsupported, invalid_id, not_found, access_denied, registry_failure };
    Kind kind = Kind::registry_failure;
    std::string system_text;  // the failed call's display text (access_denied, registry_failure)
    friend bool operator==(const StartupError&, const StartupError&) = default;
};

template <class T>
using StartupResult = vd::Result<T, StartupError>;

// "unsupported", "bad_request", "not_found", "access_denied", "startup_failed".
std::string_view startup_error_code(const StartupError& error);
std::string fmt_startup_error(const StartupError& error);
ipc::Reply startup_error_reply(const StartupError& error);
// A registry layer failure: access denied stays that, everything else is a
// registry failure; both carry the layer's message as the system's text.
StartupError startup_os_error(const vd::Error& error);

enum class StartupKind : std::uint8_t { run, run32, folder };

struct StartupLocation {
    std::string tag;         // "m", or "u-" + SID
    std::string key_prefix;  // "", or SID + "\"
    std::optional<std::string> startup_folder;  // Windows path
    platform::RegRoot root_key = platform::RegRoot::local_machine;
    bool machine = true;
};

// The machine first, then one location per loaded user (SIDs S-1-5-21-…).
std::vector<StartupLocation> startup_scopes(const Installation& inst);

StartupResult<std::vector<ipc::StartupEntry>> list_startup_entries(const Installation& inst);
StartupResult<void> set_startup_enabled(const Installation& inst, std::string_view id, bool enabled);
bool read_startup_approval(const Installation& inst, const StartupLocation& location, StartupKind kind,
                           std::string_view name);
// Ids of the entries that are enabled and whose target is known to be missing.
std::vector<std::string> broken_startup_ids(const std::vector<ipc::StartupEntry>& entries);

// The program a command line starts, or none.
std::optional<std::string> command_target(std::string_view command, const platform::WindowsEnv& env);
// %NAME% replaced by the variable's value where it is set.
std::string expand_env_vars(std::string_view text, const platform::WindowsEnv& env);

// The blocking jobs.
StartupResult<ipc::StartupList> startup_list_task(const Installation& inst);
StartupResult<void> startup_set_task(const Installation& inst, std::string id, bool enabled);
StartupResult<std::uint32_t> disable_broken_startup_task(const Installation& inst);

}  // namespace vd::optimize
