/*
 * Runs a scan on a detached worker thread and serves its stored result in pages.
 * start_recover_scan opens the source, claims the state's job slot and starts run_recover_scan,
 * which picks the step for the mode. On success the result is completed and indexed before it goes
 * into the state, where restores and recover_results_page read it; a cancelled or failed scan
 * stores nothing, so the earlier result stays available. The slot is released last, after the
 * final status.
 */
#include "vd/recover/scan_job.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "vd/base/text_case.hpp"
#include "vd/base/utf8.hpp"

namespace vd::recover {
namespace {

constexpr std::string_view scan_key = "recover_scan";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A drive or network prefix followed by a root: "C:\…", "C:/…", "\\server\…".
bool is_complete_path(std::string_view path) {
    if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return true;
    // \\server passes, while a third backslash is refused because no name follows the prefix.
    return path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\';
}

// An optional "+", then digits only, within u32.
std::optional<std::uint32_t> parse_disk_number(std::string_view text) {
    // from_chars takes no plus sign, so one is removed first: +2 gives 2, while an empty text, +
    // alone or ++2 gives nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The text is known to be digits by now, so this catches overflow: 4294967295 fits, 4294967296
    // is refused.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim_spaces(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

ScanStepResult run_step(const RecoverScanJob& job) {
    switch (job.mode) {
        case ipc::RecoverMode::deleted: return scan_deleted_files(job);
        case ipc::RecoverMode::deep: return scan_signatures(job);
        case ipc::RecoverMode::partitions: return search_lost_partitions(job);
    }
    return vd::fail(ScanFailure(RecoverError::unsupported("modo de análisis desconocido")));
}

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

// start_recover_scan calls this before the target is checked, so it has to give a label for
// whatever text comes in. A volume target c becomes "Unidad C:".
std::string source_label(const ipc::Source& source) {
    switch (source.kind) {
        case ipc::SourceKind::volume: {
            std::string upper = source.target;
            for (char& c : upper) c = platform::ascii_upper(c);
            return fmt::format("Unidad {}:", upper);
        }
        case ipc::SourceKind::disk: return fmt::format("Disco {}", source.target);
        case ipc::SourceKind::image: return source.target;
    }
    return source.target;
}

// Only a volume yields a drive letter, in upper case. It ends up in the scan result, where a later
// restore hands it to check_destination; a disk or an image leaves it empty.
vd::Result<OpenedSource> open_scan_source(const platform::DriveMap& drives, const platform::DeviceMap& devices,
                                          const ipc::Source& source) {
    switch (source.kind) {
        case ipc::SourceKind::volume: {
            // One character, not one byte: "ñ" is a letter of the wrong kind,
            // not a second character.
            const std::string_view target = source.target;
            // "CD" stops here: its first character takes 1 byte and the text has 2. "ñ" is one
            // character of 2 bytes, so it passes and is refused below as a wrong letter.
            if (target.empty() || decode_utf8(target, 0).length != target.size())
                return vd::fail(vd::ErrorCode::bad_request, "unidad no válida");
            const char letter = target[0];
            if (target.size() != 1 || !is_ascii_letter(letter))
                return vd::fail(recover_error_reply(RecoverError::bad_format("letra de unidad no válida")));
            auto device = open_volume(devices, letter);
            if (!device) return vd::fail(recover_error_reply(std::move(device).error()));
            return OpenedSource{std::move(*device), platform::ascii_upper(letter)};
        }
        case ipc::SourceKind::disk: {
            const auto number = parse_disk_number(source.target);
            if (!number) return vd::fail(vd::ErrorCode::bad_request, "número de disco no válido");
            auto device = open_physical_drive(devices, *number);
            if (!device) return vd::fail(recover_error_reply(std::move(device).error()));
            return OpenedSource{std::move(*device), std::nullopt};
        }
        case ipc::SourceKind::image: {
            if (!is_complete_path(source.target))
                return vd::fail(vd::ErrorCode::bad_request, "indica la ruta completa de la imagen");
            auto device = open_image(drives, source.target);
            if (!device) return vd::fail(recover_error_reply(std::move(device).error()));
            return OpenedSource{std::move(*device), std::nullopt};
        }
    }
    return vd::fail(vd::ErrorCode::bad_request, "unidad no válida");
}

vd::Status start_recover_scan(const std::shared_ptr<RecoveryState>& state, const platform::DriveMap& drives,
                              const platform::DeviceMap& devices, const ipc::Source& source, ipc::RecoverMode mode,
                              JobFinished finished) {
    const std::string label = source_label(source);
    // Opened before the slot is claimed, so a bad source neither blocks other jobs nor replaces
    // the current status.
    auto opened = VD_TRY(open_scan_source(drives, devices, source));

    ipc::RecoverStatus initial;
    initial.phase = ipc::RecoverPhase::scanning;
    initial.mode = mode;
    initial.source_label = label;
    initial.message = "Preparando";
    auto cancel = VD_TRY(state->claim_slot(std::move(initial)));

    RecoverScanJob job{source, state, std::move(opened.device), std::move(cancel), opened.drive_letter, mode};
    try {
        std::thread([job = std::move(job), finished = std::move(finished)]() mutable {
            name_this_thread("veldrin-recover");
            run_recover_scan(std::move(job), finished);
        }).detach();
    } catch (const std::system_error& e) {
        // No worker exists to release the slot in this case; left claimed, it would make later
        // scans and restores fail as busy.
        state->release_slot();
        return vd::fail(vd::ErrorCode::internal, e.what());
    }
    return vd::ok();
}

void run_recover_scan(RecoverScanJob job, const JobFinished& finished) {
    RecoveryState& state = *job.state;
    auto step = run_step(job);
    if (step) {
        ScanOutcome& outcome = *step;
        auto result = std::make_shared<RecoverScanResult>(std::move(outcome.result));
        // The result keeps the device, because a restore of a byte range reads through it after
        // this job has ended.
        result->source = job.device;
        result->drive_letter = job.drive_letter;
        result->mode = job.mode;
        // Must happen before the result is stored: from then on other threads read it without a
        // lock.
        result->index_items();
        // copy_item looks up backing at an item's position, so both lists need the same length.
        if (result->backing.size() != result->items.size()) result->backing.resize(result->items.size());
        const auto found = static_cast<std::uint32_t>(std::min<std::size_t>(
            job.mode == ipc::RecoverMode::partitions ? result->partitions.size() : result->items.size(),
            UINT32_MAX));
        state.update_status([&](ipc::RecoverStatus& s) {
            s.found = found;
            s.notes = std::move(outcome.notes);
            // A step that reported no total still ends at 1 of 1, not 0 of 0.
            s.total = std::max<std::uint64_t>(s.total, 1);
            s.done = s.total;
        });
        // Stored before the phase turns to done, so whoever sees done can already fetch this
        // result.
        state.store_last_scan(std::move(result));
        state.update_status([&](ipc::RecoverStatus& s) {
            s.phase = ipc::RecoverPhase::done;
            s.message = "Análisis terminado";
            if (finished) finished(scan_key, "completed", fmt::format("{} elemento(s) encontrados", s.found), std::nullopt);
        });
    } else if (step.error().error.kind == RecoverErrorKind::cancelled) {
        state.update_status([&](ipc::RecoverStatus& s) {
            s.phase = ipc::RecoverPhase::cancelled;
            s.message = "Cancelado";
            if (finished) finished(scan_key, "cancelled", "", std::nullopt);
        });
    } else {
        ScanFailure failure = std::move(step).error();
        // A message set by the step wins over the general text for its error.
        std::string message = failure.message ? std::move(*failure.message)
                                              : recover_error_reply(std::move(failure.error)).message;
        state.update_status([&](ipc::RecoverStatus& s) {
            s.phase = ipc::RecoverPhase::failed;
            s.message = message;
            if (finished) finished(scan_key, "failed", "", std::string_view(message));
        });
    }
    state.release_slot();
}

// Filters by path or category without regard to case, then cuts the page out of the matches, in
// item order. With five matches, offset 2 and limit 2 it returns the third and fourth, and total
// is 5. An offset past the last match gives an empty page with the same total.
vd::Result<ipc::RecoverReply::Results> recover_results_page(const RecoveryState& state, std::uint32_t offset,
                                                            std::uint32_t limit,
                                                            const std::optional<std::string>& query) {
    const SharedScanResult scan = state.last_scan();
    if (!scan) return vd::fail(vd::ErrorCode::no_scan, std::string(no_scan_text));
    // A missing query, or one of blanks alone, leaves the needle empty, which matches every item.
    const std::string needle = query ? vd::lower_text(trim_spaces(*query)) : std::string();
    // A limit of 0 becomes 1, and 5000 becomes 1000.
    const std::size_t page = std::clamp<std::uint32_t>(limit, 1, 1000);

    ipc::RecoverReply::Results out;
    std::uint64_t matching = 0;
    // The lists made by index_items are used only when both line up with items; otherwise the text
    // is lowered during the search, which finds the same matches with more work.
    const bool lowered = scan->lowered_paths.size() == scan->items.size() &&
                         scan->lowered_categories.size() == scan->items.size();
    for (std::size_t i = 0; i < scan->items.size(); ++i) {
        const ipc::RecoverItem& item = scan->items[i];
        auto has = [&](const std::vector<std::string>& made, const std::string& text) {
            return lowered ? made[i].find(needle) != std::string::npos
                           : vd::lower_text(text).find(needle) != std::string::npos;
        };
        const bool match =
            needle.empty() || has(scan->lowered_paths, item.path) || has(scan->lowered_categories, item.category);
        if (!match) continue;
        // The loop goes on once the page is full, as matching still has to count the rest for
        // total.
        if (matching >= offset && out.items.size() < page) out.items.push_back(item);
        ++matching;
    }
    out.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(matching, UINT32_MAX));
    return out;
}

}  // namespace vd::recover
