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

// Start-up management fails with vd::Error, made where the failure happens:
//   bad_request    "identificador de programa de inicio no válido"
//   not_found      "ese programa de inicio ya no existe; actualiza la lista"
//   access_denied  "Windows no permitió el cambio: " + the registry layer's text
//   startup_failed "error al acceder al registro: " + the registry layer's text
// A registry layer failure as start-up management reports it: access denied
// stays that, everything else is startup_failed.
vd::Error startup_os_error(const vd::Error& error);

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

vd::Result<std::vector<ipc::StartupEntry>> list_startup_entries(const Installation& inst);
vd::Result<void> set_startup_enabled(const Installation& inst, std::string_view id, bool enabled);
bool read_startup_approval(const Installation& inst, const StartupLocation& location, StartupKind kind,
                           std::string_view name);
// Ids of the entries that are enabled and whose target is known to be missing.
std::vector<std::string> broken_startup_ids(const std::vector<ipc::StartupEntry>& entries);

// The program a command line starts, or none.
std::optional<std::string> command_target(std::string_view command, const platform::WindowsEnv& env);
// %NAME% replaced by the variable's value where it is set.
std::string expand_env_vars(std::string_view text, const platform::WindowsEnv& env);

// The blocking jobs.
vd::Result<ipc::StartupList> startup_list_task(const Installation& inst);
vd::Result<void> startup_set_task(const Installation& inst, std::string id, bool enabled);
vd::Result<std::uint32_t> disable_broken_startup_task(const Installation& inst);

}  // namespace vd::optimize
