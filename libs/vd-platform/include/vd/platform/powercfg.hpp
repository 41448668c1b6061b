#pragma once
// powercfg answered in-process from the installation's SYSTEM hive, in the
// output form of the Windows tool, so its callers keep parsing its text.
//
//   /list            the schemes of Control\Power\User\Default\PowerSchemes
//                    and Control\Power\User\PowerSchemes, the active one
//                    (User\PowerSchemes\ActivePowerScheme) marked with '*'
//   /setactive GUID  writes ActivePowerScheme; a GUID that is not listed fails
//   /hibernate on|off writes Control\Power\HibernateEnabled (REG_DWORD 1 or 0)
//
// Failures end with exit code 1 and a Spanish text on standard error.

#include <string>
#include <string_view>

#include "vd/platform/registry.hpp"
#include "vd/platform/runner.hpp"

namespace vd::platform {

// The registry must outlive the program.
BuiltinProgram make_powercfg(Registry& registry);

// "<windows_dir>\System32\powercfg.exe".
std::string powercfg_path(std::string_view windows_dir);

}  // namespace vd::platform
