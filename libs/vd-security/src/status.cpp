/*
 * Gathers what the status screen shows: the engines on this machine, the scan's progress and the
 * figures of the loaded rules. Listing the engines runs an external program and looks for others,
 * so the list is kept in the state for a minute and shared between polls. The rest is filled in
 * afresh on each call, from the engine, the shared scan status and the values the caller passes in
 * `extras`. Each lock is released before the next is taken, and none is held while the list is
 * built.
 */
#include "vd/security/status.hpp"

#include <fmt/format.h>

#include "vd/platform/wide_text.hpp"
#include "vd/security/external.hpp"

namespace vd::security {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto engine_list_life = std::chrono::seconds(60);
// Bounds how long a status request can be held up by a scanner that does not answer.
constexpr auto version_time_limit = std::chrono::seconds(10);

// The first line of `clamscan --version`, trimmed; "instalado" when the run
// failed, was stopped or printed nothing.
std::string clamav_version(const platform::Runner& runner, const ClamavLocation& location) {
    // Nothing sets this flag, so the run ends by itself or at the time limit.
    const std::atomic<bool> never{false};
    const std::vector<std::string> argv{location.scanner, "--version"};
    auto run = run_external_engine(runner, argv, never, version_time_limit);
    if (!run || !run->exit_code) return "instalado";
    std::string_view first = run->output;
    // Without a newline, find gives npos and substr keeps the whole output.
    first = first.substr(0, first.find('\n'));
    first = platform::trim_white_space(first);
    return first.empty() ? std::string("instalado") : std::string(first);
}

}  // namespace

// Gives three entries in a fixed order, with engines that were not found marked unavailable
// instead of left out. `site.runner` is dereferenced, so it must be set.
std::vector<vd::ipc::EngineInfo> build_engine_list(const SecurityState& state, const ScanSite& site,
                                                   const ScanEngine& engine) {
    std::vector<vd::ipc::EngineInfo> list;
    std::string pack;
    // Stays empty without a pack version, so the text ends after the hashes. With 120 rules, 3000
    // hashes and version 7 it reads "120 reglas · 3000 huellas conocidas · paquete v7".
    if (engine.pack_version()) pack = fmt::format(" · paquete v{}", *engine.pack_version());
    list.push_back({"veldrin", "Veldrin (reglas YARA y huellas)", true,
                    fmt::format("{} reglas · {} huellas conocidas{}", engine.rules_loaded(), engine.hashes_loaded(),
                                pack)});

    vd::ipc::EngineInfo clamav{"clamav", "ClamAV", false, {}};
    if (auto location = detect_clamav(state.engines_dir(), state.clamscan_setting(), state.owner())) {
        // Finding the scanner is enough: a failed version run or a missing database changes only
        // the detail text.
        clamav.available = true;
        clamav.detail = clamav_version(*site.runner, *location);
        if (!location->database) clamav.detail += " · sin base de firmas (clamav-db)";
    } else {
        clamav.detail = fmt::format("No instalado. Para usarlo, copia ClamAV en {}", clamav_folder(state.engines_dir()));
    }
    list.push_back(std::move(clamav));

    const bool defender = find_defender(*site.runner, site.program_files).has_value();
    list.push_back({"defender", "Microsoft Defender", defender,
                    defender ? "Se usa para analizar; Veldrin decide qué hacer con lo que encuentra"
                             : "No disponible en este equipo"});
    return list;
}

vd::ipc::SecurityStatus engines_status(SecurityState& state, const ScanSite& site, const StatusExtras& extras) {
    // Taken once, so the version, rule and hash figures below belong to the same engine even if an
    // install swaps it meanwhile.
    const EnginePtr engine = state.engine();
    vd::ipc::SecurityStatus out;
    {
        std::lock_guard lock(state.engine_list_lock);
        // A list 59 seconds old is reused, one of 60 is rebuilt. The steady clock keeps changes to
        // the system time from stretching or cutting that span.
        if (state.engine_list_cache && Clock::now() - state.engine_list_cache->built < engine_list_life)
            out.engines = state.engine_list_cache->engines;
    }
    // Empty can only mean that the cache was missing or too old, because a built list has three
    // entries.
    if (out.engines.empty()) {
        // Built without the lock: two polls that find the cache old both build, the later one stays.
        out.engines = build_engine_list(state, site, *engine);
        std::lock_guard lock(state.engine_list_lock);
        state.engine_list_cache = SecurityState::EngineList{Clock::now(), out.engines};
    }
    out.realtime_enabled = extras.realtime_enabled;
    out.quarantined = extras.quarantined;
    {
        // Copied under the scan's own lock, so the figures are not read halfway through an update
        // made under it.
        std::lock_guard lock(state.scan_status()->lock);
        out.progress = state.scan_status()->progress;
    }
    out.realtime_events = extras.realtime_events;
    out.pack_version = engine->pack_version();
    out.rules_loaded = engine->rules_loaded();
    out.hashes_loaded = engine->hashes_loaded();
    return out;
}

vd::ipc::SecurityStatus op_status(SecurityState& state, const ScanSite& site, const StatusExtras& extras) {
    return engines_status(state, site, extras);
}

}  // namespace vd::security
