/*
 * Reads and changes power settings by running powercfg and parsing the text it prints. Both jobs
 * go through run_powercfg, which turns a failed start, a bad exit code or a signal into one kind
 * of error. The state job combines the plan list with a registry value and the size of the
 * hibernation file; the apply job either switches hibernation or looks the wanted plan up in a
 * fresh list before activating it. Plan guids are compared in lower case throughout.
 */
#include "vd/optimize/power.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "vd/base/ascii.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/powercfg.hpp"
#include "vd/platform/system_info.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/platform/windows_version.hpp"

namespace vd::optimize {
namespace {

using platform::RegKey;
using platform::RegRoot;

// powercfg answers at once; a tool that hangs must not hold a job forever.
constexpr auto powercfg_time_limit = std::chrono::minutes(2);

}  // namespace

std::string powercfg_program(const platform::WindowsEnv& env) {
    return platform::powercfg_path(env.get("SystemRoot").value_or("C:\\Windows"));
}

// The built-in is registered under the path that run_powercfg puts first in its argument list.
// Both derive it from SystemRoot with the same default, so the environment given here must agree
// with the installation's or the two paths differ.
void install_powercfg(platform::Runner& runner, platform::Registry& registry, const platform::WindowsEnv& env) {
    runner.add_builtin(powercfg_program(env), platform::make_powercfg(registry));
}

namespace {

vd::Error tool_failure(std::string_view text) {
    return {ErrorCode::advanced_failed, fmt::format("powercfg no pudo aplicar el cambio: {}", text)};
}

}  // namespace

vd::Result<std::string> run_powercfg(const Installation& inst, std::span<const std::string> args) {
    std::vector<std::string> argv{powercfg_program(inst.env())};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions options;
    options.time_limit = powercfg_time_limit;
    auto run = inst.runner().run(argv, options);
    if (!run) return vd::fail(tool_failure(run.error().message));
    // A run ended by a signal counts as failed even if its exit code reads 0.
    if (run->exit_code == 0 && !run->signal) return platform::display_text(run->out);
    std::string text(platform::trim_white_space(platform::display_text(run->err)));
    // Some failures are explained on standard output alone, so that text is used when standard
    // error holds nothing but white space.
    if (text.empty()) text = std::string(platform::trim_white_space(platform::display_text(run->out)));
    return vd::fail(tool_failure(text));
}

// Recognises a plan by its shape rather than its label, which changes with the system's language:
// the first word that is a guid, then a name in parentheses, then an optional asterisk. Headings
// and blank lines lack these and give none.
std::optional<ipc::PowerPlan> parse_power_plan_line(std::string_view line) {
    std::optional<std::string> guid;
    for (std::string_view w : platform::split_white_space(line)) {
        if (vd::is_guid(w)) {
            guid = vd::to_ascii_lower(w);
            break;
        }
    }
    if (!guid) return std::nullopt;
    const std::size_t open = line.find('(');
    // The last closing parenthesis is taken so that a name may hold parentheses: "(Equipo (casa))
    // *" gives the name "Equipo (casa)" and an active plan.
    const std::size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ipc::PowerPlan plan;
    plan.guid = std::move(*guid);
    plan.name = std::string(platform::trim_white_space(line.substr(open + 1, close - open - 1)));
    // The search starts after the name, so an asterisk inside the name does not mark the plan as
    // active.
    plan.active = line.find('*', close + 1) != std::string_view::npos;
    return plan;
}

std::vector<ipc::PowerPlan> parse_power_plans(std::string_view output) {
    std::vector<ipc::PowerPlan> plans;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        // Lines may end in CR LF; the split at LF leaves the CR behind.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto plan = parse_power_plan_line(line)) plans.push_back(std::move(*plan));
        start = end + 1;
    }
    return plans;
}

std::optional<std::uint64_t> hiberfil_size(const Installation& inst) {
    const std::string path = fmt::format("{}\\hiberfil.sys", inst.env().get("SystemDrive").value_or("C:"));
    auto parsed = platform::parse_win_path(path);
    // The drive letter must be mapped to a host folder before the path can be translated.
    if (!parsed || !inst.drives().drive(parsed->drive)) return std::nullopt;
    auto host = inst.drives().to_host(path);
    if (!host) return std::nullopt;
    struct stat st;
    if (::stat(host->c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

OsVersionInfo os_version_info(const Installation& inst) {
    const auto version = platform::read_windows_version(inst.registry());
    OsVersionInfo info;
    info.name = platform::product_name(version).value_or("desconocido");
    info.build = version.build.value_or("");
    info.arch = std::string(platform::host_arch());
    return info;
}

vd::Result<ipc::AdvancedState> advanced_state_task(const Installation& inst) {
    ipc::AdvancedState state;
    auto hib = inst.registry().value(RegKey{RegRoot::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Power"},
                                   "HibernateEnabled");
    // A missing value, or one that is not a DWORD, leaves the field as it was constructed and does
    // not fail the job.
    if (hib)
        if (auto n = hib->dword_value()) state.hibernation_enabled = *n != 0;
    const std::vector<std::string> list{"/list"};
    auto out = run_powercfg(inst, list);
    if (!out) return vd::fail(std::move(out).error());
    state.power_plans = parse_power_plans(*out);
    state.hiberfil_bytes = hiberfil_size(inst);
    return state;
}

vd::Result<void> advanced_apply_task(const Installation& inst, const ipc::AdvancedAction& action) {
    if (const auto* hib = std::get_if<ipc::AdvancedAction::SetHibernation>(&action.value)) {
        const std::vector<std::string> args{"/hibernate", hib->enabled ? "on" : "off"};
        auto out = run_powercfg(inst, args);
        if (!out) return vd::fail(std::move(out).error());
        return {};
    }
    const auto& set = std::get<ipc::AdvancedAction::SetPowerPlan>(action.value);
    // The parsed guids are lower case, so the request must be too for the comparison below to
    // match.
    const std::string guid = platform::lower_text(set.guid);
    const std::vector<std::string> list{"/list"};
    // Listing first lets an unknown plan be reported as not_found instead of as a tool failure,
    // and means that the guid passed to /setactive is one the tool has just printed.
    auto out = run_powercfg(inst, list);
    if (!out) return vd::fail(std::move(out).error());
    const auto plans = parse_power_plans(*out);
    if (std::none_of(plans.begin(), plans.end(), [&](const ipc::PowerPlan& p) { return p.guid == guid; }))
        return vd::fail(ErrorCode::not_found, "ese plan de energía no existe en este equipo");
    const std::vector<std::string> args{"/setactive", guid};
    auto done = run_powercfg(inst, args);
    if (!done) return vd::fail(std::move(done).error());
    return {};
}

}  // namespace vd::optimize
