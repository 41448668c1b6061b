#pragma once
// Power plans, hibernation and the operating system's facts. Changes go
// through powercfg (run by the runner, which may answer it in-process from
// the installation's SYSTEM hive); state comes from its output, the registry
// and the file system.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/clean_records.hpp"
#include "vd/ipc/reply.hpp"
#include "vd/optimize/startup.hpp"

namespace vd::optimize {

// The advanced settings fail with vd::Error, made where the failure happens:
//   not_found       "ese plan de energía no existe en este equipo"
//   advanced_failed "powercfg no pudo aplicar el cambio: " + the tool's text

// "<SystemRoot or C:\Windows>\System32\powercfg.exe".
std::string powercfg_program(const platform::WindowsEnv& env);
// Registers the in-process powercfg under powercfg_program(env).
void install_powercfg(platform::Runner& runner, platform::Registry& registry, const platform::WindowsEnv& env);

// The tool's standard output, or advanced_failed with its failure text.
vd::Result<std::string> run_powercfg(const Installation& inst, std::span<const std::string> args);

std::optional<ipc::PowerPlan> parse_power_plan_line(std::string_view line);
std::vector<ipc::PowerPlan> parse_power_plans(std::string_view output);

// Size of <SystemDrive or C:>\hiberfil.sys, none when it cannot be read.
std::optional<std::uint64_t> hiberfil_size(const Installation& inst);

struct OsVersionInfo {
    std::string name;   // product name, "desconocido" when none
    std::string build;  // CurrentBuildNumber, empty when none
    std::string arch;   // the live machine's processor architecture
    friend bool operator==(const OsVersionInfo&, const OsVersionInfo&) = default;
};
OsVersionInfo os_version_info(const Installation& inst);

// The blocking jobs.
vd::Result<ipc::AdvancedState> advanced_state_task(const Installation& inst);
vd::Result<void> advanced_apply_task(const Installation& inst, const ipc::AdvancedAction& action);

}  // namespace vd::optimize
