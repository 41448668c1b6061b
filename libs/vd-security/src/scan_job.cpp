#include "vd/security/scan_job.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "locate.hpp"
#include "scan_pool.hpp"
#include "scan_probe.hpp"
#include "vd/base/log.hpp"
#include "vd/base/os_error.hpp"
#include "vd/base/test_hook.hpp"
#include "vd/platform/walk.hpp"
#include "vd/security/errors.hpp"
#include "vd/security/external.hpp"
#include "vd/security/history.hpp"
#include "vd/security/scan.hpp"
#include "vd/security/settings.hpp"

namespace vd::security {

namespace detail {

namespace {
vd::TestHook<std::string_view> file_probe;
}  // namespace

void set_scan_file_probe(FileProbe probe) noexcept { file_probe.set(probe); }

}  // namespace detail

namespace {

using vd::ipc::ScanKind;
using vd::ipc::ScanState;

constexpr std::string_view stage_preparing = "Preparando";
constexpr std::string_view stage_walk = "Analizando archivos";
constexpr std::string_view stage_clamav = "ClamAV analizando…";
constexpr std::string_view stage_defender = "Microsoft Defender analizando…";
constexpr std::string_view notes_separator = " · ";
// Every 25th file shows in `current`: often enough to follow, rare enough to cost nothing.
constexpr std::uint64_t current_every = 25;
// Folders this deep below a root are not listed (each level holds one open descriptor).
constexpr unsigned max_depth = 256;

// What the scan thread owns.
struct ScanJob {
    std::shared_ptr<SecurityState> state;
    ScanSitePtr site;
    EnginePtr engine;
    CancelFlag cancel;
    ScanStatusPtr status;
    ScanKind kind = ScanKind::quick;
    std::vector<std::string> roots;
    std::vector<std::string> exclusion_roots;
    std::optional<ClamavLocation> clamav;
    std::optional<std::string> defender;
    ScanFinished on_finish;
    bool reported = false;  // on_finish has been called: it is called once at most
};

void reset_progress(ScanStatus& status, ScanKind kind, std::string_view stage) {
    status.seen.clear();
    vd::ipc::ScanProgress& p = status.progress;
    p = {};
    p.state = ScanState::running;
    p.kind = kind;
    p.started_at = unix_now();
    p.stage = std::string(stage);
}

Unexpected<Error> path_refusal(const vd::ipc::PathInfo& info) {
    const std::string& kind = *info.problem_kind;
    const Fault fault = kind == "not_absolute"    ? Fault::scan_path_not_absolute
                        : kind == "not_found"     ? Fault::scan_path_not_found
                        : kind == "access_denied" ? Fault::scan_path_access_denied
                                                  : Fault::scan_path_other;
    return security_fail(fault, *info.problem);
}

std::string strip_separators(std::string_view path) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    return std::string(path);
}

bool holds_line_feed(const platform::SeenEntry& seen) {
    if (seen.name.find('\n') != std::string::npos) return true;
    return std::any_of(seen.folders.begin(), seen.folders.end(),
                       [](const platform::SeenStep& step) { return step.name.find('\n') != std::string::npos; });
}

// The walk of one scan: the built-in engine over every regular file below
// the roots, counted in the status. Every detection keeps the file it was
// found on; with external engines to follow, so does every file walked.
class Walker final : public platform::WalkVisitor {
public:
    Walker(const ScanJob& job, const ExclusionKeys& exclusions, WalkedFiles* walked)
        : job_(job),
          exclusions_(exclusions),
          walked_(walked),
          scanner_(*job.engine, job.cancel.get()),
          pool_(*job.engine, job.cancel.get(), ScanPool::default_workers()),
          filter_(job.kind != ScanKind::custom) {}

    bool cancelled() const { return job_.cancel->load(std::memory_order_relaxed); }
    std::uint64_t too_deep() const { return too_deep_; }
    // Files whose host path holds a line feed: ClamAV is not given them.
    std::uint64_t line_feed_files() const { return line_feed_files_; }
    const std::string& first_line_feed_file() const { return first_line_feed_file_; }

    void walk_root(const std::string& root) {
        walk_root_files(root);
        // Every file of this root is answered before the next root is walked.
        drain();
    }

    void walk_root_files(const std::string& root) {
        if (exclusions_.excludes(root)) return;
        detail::Located found;
        if (detail::locate_windows_path(job_.site->drives, root, found) != 0) return;
        switch (found.st.kind) {
        case platform::EntryKind::reparse: return;
        case platform::EntryKind::file:
            base_ = found.seen;
            base_.folders.clear();
            base_plain_ = true;
            seen_ = found.seen;
            scan_file(found.parent.get(), found.name.c_str(), found.st, root, {});
            return;
        case platform::EntryKind::folder: {
            vd::unique_fd dir = std::move(found.root);
            if (!dir && platform::open_checked_subdir(found.parent.get(), found.name.c_str(), found.st, dir) != 0)
                return;
            base_ = found.seen;
            base_.folders = detail::folder_chain(found);
            base_plain_ = true;
            for (const auto& step : base_.folders) base_plain_ = base_plain_ && platform::is_plain_win_name(step.name);
            std::string path = strip_separators(root);
            (void)platform::walk_tree(std::move(dir), path, '\\', max_depth, *this, platform::WalkOrder::stack);
            return;
        }
        }
    }

    // A set flag skips every remaining entry without looking at it.
    bool on_name(const platform::WalkEntry& e) override { return !cancelled() && !exclusions_.excludes(e.path); }
    bool on_file(const platform::WalkEntry& e) override {
        seen_.drive = base_.drive;
        seen_.root_dev = base_.root_dev;
        seen_.root_ino = base_.root_ino;
        seen_.folders = base_.folders;
        seen_.folders.insert(seen_.folders.end(), e.trail.begin(), e.trail.end());
        seen_.name = e.name;
        seen_.dev = e.st->dev;
        seen_.ino = e.st->ino;
        scan_file(e.dir_fd, e.name, *e.st, e.path, e.trail);
        return true;
    }
    void on_too_deep(const platform::WalkEntry&) override { ++too_deep_; }

private:
    // The file is read and matched on the pool; its answer is taken here, in
    // walk order, as files are answered. A folder that cannot be handed over
    // (no descriptor left) has its file scanned here once the others are in.
    // `seen_` describes the file; what the answer needs of it waits beside the pool.
    void scan_file(int dir_fd, const char* name, const platform::EntryStat& st, std::string_view path,
                   std::span<const platform::SeenStep> trail) {
        if (detail::file_probe.is_set()) {
            // The probe sees the status as a walk of one file at a time leaves it.
            drain();
            detail::file_probe(path);
        }
        bool plain = base_plain_ && platform::is_plain_win_name(name);
        for (const auto& step : trail) plain = plain && platform::is_plain_win_name(step.name);
        waiting_.push_back(Waiting{seen_, st.dev, st.ino, plain});
        const std::uint64_t size = st.size;
        vd::unique_fd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (!dir) {
            drain();
            take({std::string(path), size, scanner_.scan_at(dir_fd, name, size, filter_)});
            return;
        }
        while (pool_.pending() >= pool_window) take(*pool_.next(true));
        pool_.submit({std::move(dir), name, size, filter_, std::string(path)});
        while (auto answer = pool_.next(false)) take(std::move(*answer));
    }

    void drain() {
        while (auto answer = pool_.next(true)) take(std::move(*answer));
    }

    // One file's answer: every file the walk reached is counted, as the walk
    // reached it; a read that the flag stopped answers no finding.
    void take(PoolAnswer answer) {
        const Waiting file = std::move(waiting_.front());
        waiting_.pop_front();
        const std::string_view path = answer.tag;
        const std::uint64_t size = answer.size;
        const ScanOutcome& outcome = answer.outcome;
        if (outcome.kind == ScanOutcome::Detected)
            add_finding(*job_.status, path, outcome.threat, "veldrin", outcome.sha256, size, &file.seen);
        if (walked_ != nullptr) {
            if (file.plain) walked_->add(path, file.dev, file.ino);
            else {
                if (holds_line_feed(file.seen) && line_feed_files_++ == 0) first_line_feed_file_ = std::string(path);
                walked_->add_special(path, file.seen);
            }
        }
        ++counter_;
        std::lock_guard lock(job_.status->lock);
        auto& p = job_.status->progress;
        ++p.files_scanned;
        p.bytes_scanned = size > UINT64_MAX - p.bytes_scanned ? UINT64_MAX : p.bytes_scanned + size;
        if (counter_ % current_every == 0) p.current = std::string(path);
    }

    // Answers kept waiting behind one slow file before the walk waits for it:
    // each is a path and an outcome, and the pool bounds the descriptors.
    static constexpr std::size_t pool_window = 4096;

    const ScanJob& job_;
    const ExclusionKeys& exclusions_;
    WalkedFiles* walked_;
    FileScanner scanner_;
    ScanPool pool_;
    bool filter_;
    std::uint64_t counter_ = 0;
    std::uint64_t too_deep_ = 0;
    std::uint64_t line_feed_files_ = 0;
    std::string first_line_feed_file_;
    platform::SeenEntry base_;  // the root, with the chain of folders down to where the walk starts
    bool base_plain_ = true;
    platform::SeenEntry seen_;  // the file being handed in
    // What each file handed in and not yet answered was seen as, in walk order.
    struct Waiting {
        platform::SeenEntry seen;
        std::uint64_t dev = 0, ino = 0;
        bool plain = true;  // every component a plain Windows name
    };
    std::deque<Waiting> waiting_;
};

void set_stage(ScanStatus& status, std::string_view stage, std::optional<std::string> current) {
    std::lock_guard lock(status.lock);
    status.progress.stage = std::string(stage);
    status.progress.current = std::move(current);
}

void finish_status(ScanStatus& status, bool cancelled, const std::vector<std::string>& notes) {
    std::lock_guard lock(status.lock);
    auto& p = status.progress;
    p.finished_at = unix_now();
    p.current.reset();
    p.stage.clear();
    p.state = cancelled ? ScanState::cancelled : ScanState::finished;
    if (!notes.empty()) {
        std::string message;
        for (const auto& note : notes) {
            if (!message.empty()) message.append(notes_separator);
            message.append(note);
        }
        p.message = std::move(message);
    }
}

std::string summary_of(const ScanStatus& status) {
    std::lock_guard lock(status.lock);
    return fmt::format("{} archivos analizados, {} amenaza(s) detectada(s)", status.progress.files_scanned,
                       status.progress.detections.size());
}

void run_security_scan(ScanJob& job) {
    ScanStatus& status = *job.status;
    {
        std::lock_guard lock(status.lock);
        reset_progress(status, job.kind, stage_walk);
    }
    const ExclusionKeys exclusions(job.exclusion_roots);
    std::vector<std::string> notes;
    // External engines name files by path; they count only for files the walk saw.
    WalkedFiles walked;
    const bool engines_follow = job.clamav || job.defender;
    std::uint64_t line_feed_files = 0;
    std::string first_line_feed_file;
    {
        Walker walker(job, exclusions, engines_follow ? &walked : nullptr);
        for (const auto& root : job.roots) {
            if (walker.cancelled()) break;
            walker.walk_root(root);
        }
        if (walker.too_deep() != 0)
            notes.push_back(fmt::format("{} carpeta(s) a más de {} niveles de profundidad no se analizaron",
                                        walker.too_deep(), max_depth));
        line_feed_files = walker.line_feed_files();
        first_line_feed_file = walker.first_line_feed_file();
    }

    // The engines get every root that still exists, excluded ones too (their
    // hits are filtered afterwards), but only where the walk could go: a root
    // that is a link, or lies behind one, would lead a scanner running as
    // root into folders outside the installation.
    std::vector<ExternalRoot> external;
    for (const auto& root : job.roots) {
        detail::Located found;
        if (detail::locate_windows_path(job.site->drives, root, found) != 0) continue;
        if (found.st.kind == platform::EntryKind::reparse) continue;
        if (auto host = job.site->drives.to_host(root)) external.push_back({root, std::move(*host)});
    }
    const std::atomic<bool>& cancel = *job.cancel;
    const platform::Runner& runner = *job.site->runner;
    // clamscan without a root would scan its working folder: it needs one.
    if (!cancel.load() && job.clamav && !external.empty()) {
        set_stage(status, stage_clamav, std::nullopt);
        const EngineResult result = run_clamscan(runner, *job.clamav, external, cancel, job.site->drives);
        add_external_findings(exclusions, status, notes, "ClamAV", "clamav", result, job.site->drives, &walked);
        if (line_feed_files != 0)
            notes.push_back(fmt::format("ClamAV: {} archivo(s) con un salto de línea en la ruta solo los analizó "
                                        "Veldrin, por ejemplo {}",
                                        line_feed_files, first_line_feed_file));
    }
    if (job.defender) {
        for (const auto& root : external) {
            if (cancel.load()) break;
            set_stage(status, stage_defender, platform::display_text(root.windows));
            const EngineResult result = run_defender(runner, *job.defender, root.windows, cancel);
            add_external_findings(exclusions, status, notes, "Microsoft Defender", "defender", result,
                                  job.site->drives, &walked);
        }
    }

    const bool cancelled = cancel.load();
    finish_status(status, cancelled, notes);
    for (const auto& d : clone_findings(status))
        append_security_history(job.state->folder(), "detected", d.path, d.threat, d.engine, "scan");
    const ScanEnd end{cancelled ? "cancelled" : "completed", summary_of(status), std::nullopt};
    job.reported = true;
    if (job.on_finish) job.on_finish(end);
}

// The thread's body: the scan, and whatever happens, the running mark cleared
// last, so a new scan can start only once this one has left its records.
void scan_thread_main(ScanJob job) {
    ::pthread_setname_np(::pthread_self(), "veldrin-scan");
    try {
        run_security_scan(job);
    } catch (const std::exception& e) {
        // Only memory running out (or a throwing report) gets here; the scan
        // ends as failed instead of the service.
        const std::string why = fmt::format("el análisis se interrumpió: {}", e.what());
        vd::log::error("vd_security", "{}", why);
        if (!job.reported) {
            std::lock_guard lock(job.status->lock);
            auto& p = job.status->progress;
            p.state = ScanState::failed;
            p.finished_at = unix_now();
            p.current.reset();
            p.stage.clear();
            p.message = why;
        }
        if (job.on_finish && !job.reported) {
            job.reported = true;
            try {
                job.on_finish(ScanEnd{"failed", summary_of(*job.status), why});
            } catch (const std::exception&) {
            }
        }
    }
    job.state->scan_running.store(false);
}

}  // namespace

vd::Status start_security_scan(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site, ScanKind kind,
                               const std::optional<std::string>& path, ScanFinished on_finish) {
    std::vector<std::string> roots;
    if (kind == ScanKind::custom) {
        const auto info = check_scan_path(site->drives, path.value_or(std::string()));
        if (info.problem) return path_refusal(info);
        roots.push_back(info.path);
    } else {
        roots = scan_roots(*site, kind, {});
    }
    if (roots.empty()) return security_fail(Fault::scan_nothing_to_scan);
    if (state->scan_running.exchange(true)) return security_fail(Fault::scan_busy);

    ScanJob job;
    job.state = state;
    job.site = site;
    job.cancel = state->renew_cancel_flag();
    job.engine = state->engine();
    job.exclusion_roots = exclusion_roots(state->folder());
    job.clamav = detect_clamav(state->engines_dir(), state->clamscan_setting(), state->owner());
    job.defender = find_defender(*site->runner, site->program_files);
    job.status = state->scan_status();
    job.kind = kind;
    job.roots = std::move(roots);
    job.on_finish = std::move(on_finish);

    vd::ipc::ScanProgress before;
    std::unordered_map<std::string, platform::SeenEntry> before_seen;
    {
        std::lock_guard lock(job.status->lock);
        before = job.status->progress;
        before_seen = job.status->seen;
        reset_progress(*job.status, kind, stage_preparing);
    }
    try {
        std::thread(scan_thread_main, std::move(job)).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(state->scan_status()->lock);
            state->scan_status()->progress = std::move(before);
            state->scan_status()->seen = std::move(before_seen);
        }
        state->scan_running.store(false);
        return security_fail(Fault::scan_thread_failed, vd::os_error_text(e.code().value()));
    }
    return vd::ok();
}

void cancel_security_scan(SecurityState& state) { state.cancel_scan(); }

vd::Status op_scan_start(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site,
                         const vd::ipc::SecurityCall::ScanStart& call, ScanFinished on_finish) {
    const std::optional<std::string> path = call.kind == ScanKind::custom ? call.path : std::nullopt;
    return start_security_scan(state, site, call.kind, path, std::move(on_finish));
}

void op_scan_cancel(SecurityState& state) { cancel_security_scan(state); }

}  // namespace vd::security
