/*
 * Expands a category's patterns against the disk, measures or empties what they match, and turns
 * the totals into replies for the scan and run jobs. walk_clean_category makes one Walk per
 * category and one Expansion per pattern. Expansion goes down component by component and gives a
 * matched folder to walk_tree, which calls back into Walk, while a matched file goes straight to
 * Walk::clean_file. They all write to one CleanTotals, so counts, list caps and a seen stop carry
 * over from pattern to pattern. Scan and run share this path and part only in clean_file and
 * on_leave.
 */
#include "vd/clean/clean.hpp"

#include "vd/base/log.hpp"
#include "vd/platform/walk.hpp"
#include "vd/platform/wide_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <fmt/format.h>
#include "vd/base/saturating.hpp"

namespace vd::clean {

using platform::EntryKind;
using platform::EntryStat;
using vd::unique_fd;

namespace {

// The caps limit the lists shown, not the counting: files past them still add to the totals.
constexpr std::size_t max_examples = 5;
constexpr std::size_t max_locations = 12;
// Folders down to 64 levels below a matched folder are listed.
constexpr unsigned max_depth = 64;
// Times are in units of 100 ns, so a one-hour age rule is 3600 * 10,000,000 = 36,000,000,000
// ticks.
constexpr std::int64_t ticks_per_second = 10'000'000;


// A callback that returns false marks its entry as staying, and on_leave then sees all_gone as
// false for the folder around it. The references must outlive the walk; walk_clean_category keeps
// everything on its own stack or in the static catalogue.
struct Walk final : platform::WalkVisitor {
    const CleanCategoryDef& row;
    CleanMode mode;
    std::int64_t now;  // read once when the walk starts
    CleanTotals& totals;
    StopFlag stop;

    Walk(const CleanCategoryDef& r, CleanMode m, std::int64_t n, CleanTotals& t, StopFlag s)
        : row(r), mode(m), now(n), totals(t), stop(s) {}

    // Once seen, the stop holds for the rest of the walk.
    bool stopping() {
        // Relaxed order is enough because the flag publishes no other data. Keeping the result in
        // the totals also tells the caller that the figures are partial.
        if (!totals.stopped && stop != nullptr && stop->load(std::memory_order_relaxed)) totals.stopped = true;
        return totals.stopped;
    }

    // Tells whether the age rule spares the file. With a 3600 s rule, an age of 3500 s is
    // 35,000,000,000 ticks, below 36,000,000,000, so it is recent; an age of exactly 3600 s is
    // not.
    bool is_recent(const EntryStat& st) const {
        if (row.min_age == 0) return false;
        // A last write in the future counts as recent. This test must come first: it keeps the
        // unsigned subtraction below from wrapping to a huge age.
        if (now < st.mtime_100ns) return true;
        // Unsigned: the distance to a last write near the lowest time overflows
        // a signed difference.
        const std::uint64_t age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(st.mtime_100ns);
        return age < row.min_age * static_cast<std::uint64_t>(ticks_per_second);
    }

    // Sizes are what users set (sparse files reach 8 EiB): the sum saturates.
    void add_bytes(std::uint64_t size) {
        totals.bytes = saturating_add(totals.bytes, size);
    }

    // Counts one file, and in run mode removes it. True means the file does not hold its folder
    // back; false means it stays, so the folder must stay too.
    bool clean_file(int dir_fd, const char* name, const EntryStat& st, std::string_view path) {
        // Tested before the mode, so a scan leaves out the same recent files that a run would
        // spare.
        if (is_recent(st)) {
            ++totals.skipped_recent;
            return false;
        }
        if (mode == CleanMode::Scan) {
            ++totals.files;
            add_bytes(st.size);
            if (totals.examples.size() < max_examples) totals.examples.push_back(platform::display_text(path));
            return true;
        }
        // The name is removed from the folder held open, never through a path,
        // so a swapped parent cannot redirect it; a link is removed, not its target.
        if (::unlinkat(dir_fd, name, 0) == 0) {
            ++totals.files;
            add_bytes(st.size);
            return true;
        }
        // A refusal of access or a file in use counts as locked, and other errors as failed. Both
        // leave the file in place and add nothing to files or bytes.
        switch (errno) {
        case ENOENT:  // already gone: counts nowhere
            return true;
        case EACCES:
        case EPERM:
        case EBUSY:
        case ETXTBSY:
            ++totals.locked;
            return false;
        default:
            ++totals.failed;
            return false;
        }
    }

    bool on_name(const platform::WalkEntry& e) override {
        // Left in place, so every folder above it stays too.
        if (stopping()) return false;
        // Depth 0 is directly inside the matched folder, the one level where keep_names applies.
        if (e.depth != 0) return true;
        for (const auto keep : row.keep_names)
            if (vd::same_windows_name(e.name, keep)) return false;
        return true;
    }
    bool on_file(const platform::WalkEntry& e) override { return clean_file(e.dir_fd, e.name, *e.st, e.path); }
    bool on_stat_failed(const platform::WalkEntry&, int err) override {
        if (err == ENOENT) return true;  // vanished after the listing
        ++totals.failed;
        return false;
    }
    // Counted once for the folder, however much it holds, because the walk does not go into it.
    void on_too_deep(const platform::WalkEntry&) override { ++totals.failed; }
    void on_open_failed(const platform::WalkEntry&, int) override { ++totals.locked; }
    // Called once a folder's contents are dealt with. A scan answers false and removes nothing. In
    // a run the folder goes if everything in it went; AT_REMOVEDIR refuses a folder that is not
    // empty, so a file created meanwhile keeps it. A refused removal is not added to any count.
    bool on_leave(const platform::WalkEntry& e, bool all_gone) override {
        if (mode == CleanMode::Scan || !all_gone) return false;
        return ::unlinkat(e.dir_fd, e.name, AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
};

// Expands one pattern depth-first. The matched locations come out in the same
// order as a level-by-level expansion, but only one folder per component is
// open at a time.
struct Expansion {
    const platform::Installation& context;
    const CleanPathSpec& path_spec;
    Walk& walk;
    // Views into the pattern text, which must outlive the expansion; the catalogue's literals do.
    std::vector<std::string_view> components;
    std::string path;  // display path of the folder being expanded

    Expansion(const platform::Installation& c, const CleanPathSpec& s, Walk& w) : context(c), path_spec(s), walk(w) {
        std::string_view p = path_spec.pattern;
        // "AppData/Local/Temp" gives the three components AppData, Local and Temp. With no slash
        // left, substr takes the rest and the loop ends.
        while (!p.empty()) {
            const std::size_t slash = p.find('/');
            components.push_back(p.substr(0, slash));
            p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
        }
    }

    void run() {
        // expand reads components[index] unchecked, so an empty pattern has to end here.
        if (components.empty()) return;
        switch (path_spec.root) {
        case CleanRoot::UserProfiles:
            if (context.users_dir()) from_profiles(*context.users_dir());
            break;
        case CleanRoot::WindowsFolder:
            if (context.windows_dir()) from_folder(*context.windows_dir());
            break;
        case CleanRoot::FixedDriveRoots:
            for (const auto& root : context.drive_roots()) from_folder(root);
            break;
        }
    }

    // The configured folder is shown as text too (SystemRoot may hold any bytes).
    void set_prefix(std::string_view folder) {
        // Trailing separators are cut because each component is added with its own backslash:
        // "C:\" becomes "C:", and then "C:\$Recycle.Bin".
        path.clear();
        platform::append_display_text(path, folder);
        while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    }

    void from_folder(std::string_view folder) {
        auto dir = context.drives().open_dir(folder);
        // A starting folder that cannot be opened adds nothing to the totals, not even a failure.
        if (!dir) return;
        struct stat st;
        if (::fstat(dir->get(), &st) != 0) return;
        set_prefix(folder);
        expand(dir->get(), st.st_dev, 0);
    }

    // Runs the whole pattern once for every real folder inside the users folder. Profiles that
    // vanish or cannot be opened are skipped without being counted.
    void from_profiles(std::string_view users) {
        auto dir = context.drives().open_dir(users);
        if (!dir) return;
        struct stat users_st;
        if (::fstat(dir->get(), &users_st) != 0) return;
        set_prefix(users);
        const std::size_t base = path.size();
        platform::DirStream list{std::move(*dir)};
        while (const dirent* e = list.next()) {
            if (walk.stopping()) return;
            EntryStat st;
            if (platform::stat_entry(list.fd(), e->d_name, users_st.st_dev, st) != 0) continue;
            if (st.kind != EntryKind::folder) continue;  // files, links and junctions are no profiles
            unique_fd profile;
            if (platform::open_checked_subdir(list.fd(), e->d_name, st, profile) != 0) continue;
            path.push_back('\\');
            platform::append_display_text(path, e->d_name);
            expand(profile.get(), st.dev, 0);
            // Cuts the path back to the users folder, so the next profile does not get appended to
            // this one.
            path.resize(base);
        }
    }

    // Finds the entries of one folder that fit components[index] and passes them to consider,
    // which calls back here for the next component. The index must be below the number of
    // components.
    void expand(int dir_fd, dev_t dev, std::size_t index) {
        const std::string_view component = components[index];
        if (component.find('*') != std::string_view::npos) {
            // The stream takes over the descriptor it is given, so it gets one of its own; dir_fd
            // still belongs to the caller and is used by consider during the listing.
            platform::DirStream list{unique_fd{::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}};
            while (const dirent* e = list.next()) {
                if (walk.stopping()) return;
                if (!name_matches(component, e->d_name)) continue;
                consider(dir_fd, dev, index, e->d_name, platform::display_text(e->d_name));
            }
        } else if (auto name = platform::lookup_name(dir_fd, component)) {
            // Shown as the pattern spells it, the way Windows would build the path.
            consider(dir_fd, dev, index, name->c_str(), component);
        }
    }

    // Takes one candidate: checks its kind, adds it to the path, then either goes one component
    // deeper or hands it over as a match. The path has its former length again on return.
    void consider(int dir_fd, dev_t dev, std::size_t index, const char* name, std::string_view shown) {
        EntryStat st;
        if (platform::stat_entry(dir_fd, name, dev, st) != 0) return;
        const bool last = index + 1 == components.size();
        // Only the last component may name a file; the ones before it have to be folders. Links
        // fit neither kind, so they are not followed.
        const EntryKind wanted = last && path_spec.files_only ? EntryKind::file : EntryKind::folder;
        if (st.kind != wanted) return;
        const std::size_t len = path.size();
        path.push_back('\\');
        path.append(shown);
        if (last) {
            location(dir_fd, name, st);
        } else {
            unique_fd sub;
            if (platform::open_checked_subdir(dir_fd, name, st, sub) == 0) expand(sub.get(), st.dev, index + 1);
        }
        path.resize(len);
    }

    void location(int dir_fd, const char* name, const EntryStat& seen) {
        // A stop seen here keeps the match out of the locations, since it would not be walked.
        if (walk.stopping()) return;
        // Recorded before the walk, so an empty or unopenable folder is listed too.
        if (walk.totals.locations.size() < max_locations) walk.totals.locations.push_back(path);
        if (path_spec.files_only) {
            // Looked up again just before use: if the name has vanished or is no longer a file
            // since consider saw it, nothing is counted or removed.
            EntryStat st;
            if (platform::stat_entry(dir_fd, name, seen.dev, st) != 0) return;
            if (st.kind == EntryKind::file) walk.clean_file(dir_fd, name, st, path);
            return;
        }
        unique_fd folder;
        if (platform::open_checked_subdir(dir_fd, name, seen, folder) != 0) {
            // The folder matched but its contents are out of reach, so it counts as one locked
            // entry.
            ++walk.totals.locked;
            return;
        }
        // The matched folder itself always stays.
        (void)platform::walk_tree(std::move(folder), path, '\\', max_depth, walk);
    }
};

}  // namespace

CleanTotals walk_clean_category(const platform::Installation& installation, const CleanCategoryDef& row, CleanMode mode,
                                StopFlag stop) {
    CleanTotals totals;
    Walk walk{row, mode, platform::now_100ns(), totals, stop};
    for (const auto& path_spec : row.patterns) {
        // Tested before each pattern, so a stop raised beforehand is reported even when none of
        // the folders exist.
        if (walk.stopping()) break;
        Expansion{installation, path_spec, walk}.run();
    }
    return totals;
}

namespace {

bool stop_raised(StopFlag stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

Error scan_stopped() { return Error{ErrorCode::cancelled, "Análisis detenido al cerrarse el servicio"}; }

// What a stopped run did, with the same figures its reply would have given.
Error run_stopped(std::span<const ipc::CleanOutcome> reached) {
    // Adds up finished categories and the partly done last one, so the message covers all that was
    // removed.
    std::uint64_t files = 0, bytes = 0;
    for (const auto& o : reached) {
        files = saturating_add(files, o.files_deleted);
        bytes = saturating_add(bytes, o.bytes_freed);
    }
    return Error{ErrorCode::cancelled,
                 fmt::format("Limpieza detenida al cerrarse el servicio: {} archivo(s) eliminados, {} bytes liberados",
                             files, bytes)};
}

// One category emptied and logged; `stopped` when the stop left part of it.
struct CategoryRun {
    ipc::CleanOutcome outcome;
    bool stopped = false;
};

// Shared by clean_run and clean_run_task, so both write one log line per category, stopped or not.
// A stop is returned as a flag, not an error, which lets the caller count the partial outcome
// first.
CategoryRun run_category(const platform::Installation& installation, const CleanCategoryDef& row, StopFlag stop) {
    const CleanTotals t = walk_clean_category(installation, row, CleanMode::Run, stop);
    log::info("vd_clean", "{} category={} files={} bytes={} locked={} failed={}",
              t.stopped ? "limpieza detenida" : "limpieza ejecutada", row.id, t.files, t.bytes, t.locked, t.failed);
    CategoryRun run;
    run.stopped = t.stopped;
    ipc::CleanOutcome& out = run.outcome;
    out.id = row.id;
    out.label = row.label;
    out.files_deleted = t.files;
    out.bytes_freed = t.bytes;
    out.skipped_recent = t.skipped_recent;
    out.locked = t.locked;
    out.failed = t.failed;
    return run;
}

}  // namespace

Result<ipc::CleanCategory> scan_clean_category(const platform::Installation& installation, std::string_view id,
                                               StopFlag stop) {
    const CleanCategoryDef* row = clean_category_by_id(id);
    if (row == nullptr) return fail(ErrorCode::clean_failed, unknown_category_message(id));
    CleanTotals t = walk_clean_category(installation, *row, CleanMode::Scan, stop);
    // Figures of a part of the folders would read as the whole.
    if (t.stopped) return fail(scan_stopped());
    ipc::CleanCategory out;
    out.id = row->id;
    out.label = row->label;
    out.description = row->description;
    out.tier = row->is_deep ? ipc::CleanTier::deep : ipc::CleanTier::basic;
    out.allowed = true;
    out.files = t.files;
    out.bytes = t.bytes;
    out.skipped_recent = t.skipped_recent;
    out.locations = std::move(t.locations);
    out.examples = std::move(t.examples);
    return out;
}

Result<ipc::CleanOutcome> clean_run(const platform::Installation& installation, std::string_view id, StopFlag stop) {
    const CleanCategoryDef* row = clean_category_by_id(id);
    if (row == nullptr) return fail(ErrorCode::clean_failed, unknown_category_message(id));
    CategoryRun run = run_category(installation, *row, stop);
    // Passes the single outcome as a span of length one, so the message is built the same way as
    // for a whole job.
    if (run.stopped) return fail(run_stopped({&run.outcome, 1}));
    // A member of a local is not moved implicitly on return, so the move is spelled out.
    return std::move(run.outcome);
}

std::string unknown_category_message(std::string_view id) { return fmt::format("categoría desconocida: {}", id); }

// Holds its own share of the installation, so the object lives until the job ends. One failing
// category ends the job, and the scans already collected are dropped.
Result<std::vector<ipc::CleanCategory>> clean_scan_task(std::shared_ptr<const platform::Installation> installation,
                                                        std::vector<std::string> ids, StopFlag stop) {
    std::vector<ipc::CleanCategory> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        if (stop_raised(stop)) return fail(scan_stopped());
        out.push_back(VD_TRY(scan_clean_category(*installation, id, stop)));
    }
    return out;
}

Result<std::vector<ipc::CleanOutcome>> clean_run_task(std::shared_ptr<const platform::Installation> installation,
                                                      std::vector<std::string> ids, StopFlag stop) {
    std::vector<ipc::CleanOutcome> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        const CleanCategoryDef* row = clean_category_by_id(id);
        // The id is checked before the stop, so an unknown id gives clean_failed even during a
        // stop. Categories cleaned earlier in the list stay cleaned.
        if (row == nullptr) return fail(ErrorCode::clean_failed, unknown_category_message(id));
        if (stop_raised(stop)) return fail(run_stopped(out));
        CategoryRun run = run_category(*installation, *row, stop);
        // Added before the stop is tested; otherwise the files removed from the interrupted
        // category would be missing from the message.
        out.push_back(std::move(run.outcome));
        if (run.stopped) return fail(run_stopped(out));
    }
    return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> clean_temp_task(std::shared_ptr<const platform::Installation> installation,
                                                                StopFlag stop) {
    const auto outcomes = VD_TRY(clean_run_task(std::move(installation), {"user_temp", "win_temp", "thumbnails"}, stop));
    std::uint64_t files = 0, bytes = 0;
    for (const auto& outcome : outcomes) {
        files = saturating_add(files, outcome.files_deleted);
        bytes = saturating_add(bytes, outcome.bytes_freed);
    }
    return std::pair{files, bytes};
}

// Scans the same three categories that clean_temp_task empties; the two lists have to stay alike
// for the estimate to match the cleaning.
std::uint64_t temp_files_bytes(const platform::Installation& installation) {
    std::uint64_t total = 0;
    for (std::string_view id : {"user_temp", "win_temp", "thumbnails"}) {
        // No stop is passed, so the scan cannot be cancelled. A scan that failed would add
        // nothing. Comparing with the room left avoids an addition that wraps.
        if (auto category = scan_clean_category(installation, id))
            total = category->bytes > UINT64_MAX - total ? UINT64_MAX : total + category->bytes;
    }
    return total;
}

}  // namespace vd::clean
