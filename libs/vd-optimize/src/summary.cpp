/*
 * Turns a machine sample and a set of optional findings into the system summary shown to the user,
 * with Spanish advice texts attached. The inputs are gathered first from the installation by
 * summary_inputs_task, then optimize_summary_task samples the process table and build_summary
 * joins both. The advice comes from a fixed sequence of independent checks, so its order is the
 * order of the code, not of severity. A finding that could not be obtained stays empty and simply
 * produces no advice.
 */
#include "vd/optimize/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vd/optimize/power.hpp"
#include "vd/base/saturating.hpp"

namespace vd::optimize {

namespace {

constexpr std::uint64_t mib = 1'048'576;
constexpr std::uint64_t gib = 1'073'741'824;
// Compared with >=, so exactly 200 MiB already triggers the advice, unlike the limits named
// "above", which are compared with a strict >.
constexpr std::uint64_t clean_temp_threshold = 209'715'200;      // 200 MiB
// One byte less than 6 * 1'073'741'824 = 6'442'450'944, so the strict comparison accepts a file of
// exactly 6 GiB.
constexpr std::uint64_t big_hiberfil_above = 6'442'450'943;      // at least 6 GiB
// Fourteen days are 1'209'600'000 ms. The extra 999 makes the test behave as if uptime were
// counted in whole seconds: the first value that passes is 1'209'601'000 ms.
constexpr std::uint64_t long_uptime_above_ms = 1'209'600'999;    // more than 14 days
constexpr std::uint64_t ms_per_day = 86'400'000;
constexpr std::uint32_t many_startup_above = 12;
// Compared with a percentage already truncated to an integer, so 84.9 % counts as 84 and stays
// quiet, while 85 % is reported.
constexpr unsigned high_memory_above = 84;                       // percent
constexpr double low_disk_below = 10.0;                          // percent free

ipc::SuggestionAction apply() { return ipc::SuggestionAction{ipc::SuggestionAction::Apply{}}; }
ipc::SuggestionAction go_to(std::string page) {
    return ipc::SuggestionAction{ipc::SuggestionAction::Goto{std::move(page)}};
}

}  // namespace

// Below 1 GiB the size is cut down to whole units, so 209'715'200 gives "200 MB". From there on it
// has one decimal, and the point becomes the comma used in Spanish: 1'610'612'736 gives "1,5 GB".
// The units are binary despite the labels.
std::string format_size(std::uint64_t bytes) {
    if (bytes < gib) return fmt::format("{} MB", bytes / mib);
    std::string text = fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(gib));
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// Each check appends at most one entry, except the disk loop, which can add one per disk. The id
// strings identify the advice, and those paired with apply() here, disable_broken_startup and
// clean_temp, are also action ids that the optimize plan accepts.
std::vector<ipc::Recommendation> recommendations(const MachineSample& m, const SummaryInputs& in) {
    std::vector<ipc::Recommendation> out;
    using ipc::Severity;

    // Tests for presence before reading the value, so an unknown count and a count of zero both
    // give no advice.
    if (in.broken_startup && *in.broken_startup > 0) {
        const std::uint32_t n = *in.broken_startup;
        // Spanish needs the plural in three places: 1 gives "programa ... apunta ...
        // Desactivarlo", 3 gives "programas ... apuntan ... Desactivarlos".
        const bool many = n != 1;
        out.push_back({"disable_broken_startup", Severity::warn,
                       fmt::format("{} programa{} de inicio apunta{} a un archivo que ya no existe. Desactivarlo{} "
                                   "no tiene ningún efecto negativo.",
                                   n, many ? "s" : "", many ? "n" : "", many ? "s" : ""),
                       apply()});
    }
    if (in.temp_bytes && *in.temp_bytes >= clean_temp_threshold) {
        out.push_back({"clean_temp", Severity::info,
                       fmt::format("Hay {} de archivos temporales que Windows puede volver a generar. Se respetan "
                                   "los que están en uso.",
                                   format_size(*in.temp_bytes)),
                       apply()});
    }
    for (const ipc::DiskInfo& disk : m.disks) {
        // A disk that reports no capacity is skipped, which also keeps the division below away
        // from zero.
        if (disk.total == 0) continue;
        // Converted to double before multiplying, so the factor 100 cannot overflow an integer.
        // With 9 GiB free of 100 GiB this gives 9.0, which is below the limit; exactly 10.0 is
        // not.
        const double free_percent = static_cast<double>(disk.free) * 100.0 / static_cast<double>(disk.total);
        if (!(free_percent < low_disk_below)) continue;
        // The mount is part of the id so that several low disks in one summary keep distinct ids.
        out.push_back({fmt::format("low_disk_{}", disk.mount), Severity::warn,
                       fmt::format("La unidad {} tiene solo {:.0f} % libre ({} GB). Conviene liberar espacio.",
                                   disk.mount, free_percent, disk.free / gib),
                       go_to("clean")});
    }
    // Guards the division; a sample without a memory total gives no advice on memory.
    if (m.mem_total > 0) {
        // 128 bits: the product must not wrap whatever the figures.
        const auto percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(m.mem_used) * 100 / m.mem_total);
        if (percent > high_memory_above) {
            std::string heavy;
            // The list of heavy processes is an optional tail of the message. It carries its own
            // leading space and final full stop, so the sentence reads correctly with or without
            // it.
            if (!in.top_processes.empty()) {
                heavy = " Los que más usan: ";
                for (std::size_t i = 0; i < in.top_processes.size(); ++i) {
                    const auto& [name, bytes] = in.top_processes[i];
                    // The separator goes before each entry but the first, giving for example " Los
                    // que más usan: a (300 MB), b (1,5 GB)."
                    fmt::format_to(std::back_inserter(heavy), "{}{} ({})", i ? ", " : "", name, format_size(bytes));
                }
                heavy += '.';
            }
            out.push_back({"high_memory", Severity::warn, fmt::format("La memoria está al {} %.{}", percent, heavy),
                           go_to("optimize:processes")});
        }
    }
    if (in.startup_enabled && *in.startup_enabled > many_startup_above) {
        out.push_back({"many_startup", Severity::info,
                       fmt::format("Hay {} programas que arrancan con Windows. Desactivar los que no uses acorta el "
                                   "inicio.",
                                   *in.startup_enabled),
                       go_to("optimize:startup")});
    }
    if (in.hiberfil_bytes && *in.hiberfil_bytes > big_hiberfil_above) {
        out.push_back({"big_hiberfil", Severity::info,
                       fmt::format("El archivo de hibernación ocupa {}. Si no hibernas nunca, puedes liberarlo "
                                   "(también desactiva el Inicio rápido).",
                                   format_size(*in.hiberfil_bytes)),
                       go_to("optimize:advanced")});
    }
    if (m.uptime_ms > long_uptime_above_ms) {
        // The only advice without an action attached; the user has to restart the machine.
        out.push_back({"long_uptime", Severity::info,
                       fmt::format("El equipo lleva {} días sin reiniciarse. Reiniciar aplica actualizaciones "
                                   "pendientes y libera recursos.",
                                   m.uptime_ms / ms_per_day),
                       std::nullopt});
    }
    return out;
}

ipc::SystemSummary build_summary(const MachineSample& m, const SummaryInputs& inputs) {
    ipc::SystemSummary s;
    // A NaN or infinite reading is replaced by zero, so the summary always carries a finite
    // number.
    s.cpu_percent = std::isfinite(m.cpu_percent) ? m.cpu_percent : 0.0f;
    s.cpu_cores = m.cpu_cores;
    s.mem_total = m.mem_total;
    s.mem_used = m.mem_used;
    s.swap_total = m.swap_total;
    s.swap_used = m.swap_used;
    s.uptime_secs = m.uptime_ms / 1000;
    s.process_count = m.process_count;
    s.disks = m.disks;
    s.startup_enabled = inputs.startup_enabled;
    s.recommendations = recommendations(m, inputs);
    return s;
}

ipc::SystemSummary system_summary(ProcessTable& table, const SummaryInputs& inputs) {
    return build_summary(table.sample(), inputs);
}

ipc::SystemSummary optimize_summary_task(SummaryInputs inputs, std::shared_ptr<ProcessTable> table) {
    ipc::SystemSummary summary = system_summary(*table, inputs);
    // Gives up this task's share of the table as soon as the sample has been used, before the
    // result is handed back.
    table.reset();
    return summary;
}

// If the startup entries cannot be listed, both startup counts stay empty instead of becoming
// zero, so the summary can tell "unknown" from "none". The other inputs are still filled in.
SummaryInputs summary_inputs_task(const Installation& inst, TopProcesses top) {
    SummaryInputs in;
    if (auto entries = list_startup_entries(inst)) {
        in.startup_enabled = static_cast<std::uint32_t>(
            std::count_if(entries->begin(), entries->end(), [](const ipc::StartupEntry& e) { return e.enabled; }));
        // Counted from the same list as the enabled entries, so both figures describe one moment.
        in.broken_startup = static_cast<std::uint32_t>(broken_startup_ids(*entries).size());
    }
    in.hiberfil_bytes = hiberfil_size(inst);
    in.top_processes = std::move(top);
    return in;
}

}  // namespace vd::optimize
