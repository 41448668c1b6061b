/*
 * Watches folder trees through inotify and scans files once their changes settle, quarantining
 * those in which a threat is found. The watcher thread (Impl::run) turns kernel events into
 * Changed records and sends them through PathChannel to a checking thread (debounce_loop), which
 * waits for quiet, drops files still changing size and runs the callback, which for a live
 * SecurityState is on_realtime_event. The first watches are placed before the watcher thread
 * starts; from then on that thread alone touches the folder map. Lost events are made up for by
 * walking the roots again. switch_realtime starts and stops it all under watcher_lock.
 */
#include "vd/security/realtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <atomic>

#include <fmt/format.h>

#include "locate.hpp"
#include "vd/base/log.hpp"
#include "vd/base/os_error.hpp"
#include "vd/platform/walk.hpp"
#include "vd/security/history.hpp"
#include "vd/security/quarantine.hpp"
#include "vd/security/scan.hpp"
#include "vd/security/settings.hpp"

namespace vd::security {

namespace {

constexpr std::string_view log_target = "vd_security::realtime";
constexpr std::string_view service_target = "vd_service";
constexpr std::string_view text_nothing_watched = "no hay carpetas que vigilar";
constexpr std::string_view text_not_watched = "no se pudo vigilar {}: {}";
constexpr std::string_view text_too_deep = "demasiados niveles de carpetas";
// Folders this deep below a watched root are not watched (each level holds a descriptor while walked).
constexpr unsigned max_depth = 128;
// Changes the kernel reports for files: created, written, attributes, both names of a rename.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
// After lost events, files changed since the last complete read are looked at
// again, and this much earlier still: rescans are rare, a missed threat is not.
constexpr std::int64_t overflow_margin_100ns = 100'000'000;

vd::Unexpected<vd::Error> realtime_fail(std::string text) {
    return vd::fail(vd::make_error(vd::ErrorCode::realtime_failed, std::move(text)));
}

// A changed file as the watcher names it: its path text and the folder
// chain it is in (its own identity is not known yet).
struct Changed {
    // The key under which debounce_loop merges repeated changes to one file.
    std::string path;
    // Its dev and ino are not the file's own until check_batch sets them.
    platform::SeenEntry seen;
};

// Changes from the watcher to the checking thread; unbounded, closed once.
struct PathChannel {
    std::mutex lock;  // guards paths and closed
    std::condition_variable ready;
    std::deque<Changed> paths;
    bool closed = false;

    // After close the record is dropped, so a late sender needs no check of its own.
    void send(Changed changed) {
        {
            std::lock_guard g(lock);
            if (closed) return;
            paths.push_back(std::move(changed));
        }
        ready.notify_one();
    }
    // Nothing still queued is handed out after this, because debounce_loop looks at closed before
    // it looks at paths.
    void close() {
        {
            std::lock_guard g(lock);
            closed = true;
        }
        ready.notify_all();
    }
};

// Every file that stayed the same regular file of the same size over the pause.
void check_batch(const platform::DriveMap& drives, std::unordered_map<std::string, platform::SeenEntry> batch,
                 const RealtimeCallback& callback) {
    // The pause is taken for each file in turn, so ten regular files take at least ten pauses;
    // changes arriving meanwhile wait in the channel.
    for (auto& [path, seen] : batch) {
        vd::unique_fd parent;
        platform::EntryStat first, again;
        if (platform::reopen_seen(drives, seen, parent, first, false) != 0) continue;
        if (first.kind != platform::EntryKind::file) continue;
        // From here the entry stands for one particular file: the second reopen and the callback
        // go by this identity, not by the name alone.
        seen.dev = first.dev;
        seen.ino = first.ino;
        std::this_thread::sleep_for(realtime_size_pause);
        if (platform::reopen_seen(drives, seen, parent, again) != 0) continue;
        // A file still being written is left out here; its later writes raise events of their own
        // and bring it into a later batch.
        if (again.kind != platform::EntryKind::file || again.size != first.size) continue;
        callback(path, seen);
    }
}

// Gathers paths until a whole quiet period passes without a new one, then checks them as one
// batch. With a quiet period P, changes at 0, 0.5P and 1.2P are all checked at about 2.2P; a
// steady stream of changes puts the check off while it lasts.
void debounce_loop(std::shared_ptr<PathChannel> channel, std::shared_ptr<const platform::DriveMap> drives,
                   RealtimeCallback callback) {
    // The kernel keeps 15 characters of a thread name: "veldrin-realtim".
    ::prctl(PR_SET_NAME, "veldrin-realtime");
    // A file written a hundred times between two checks is looked at once, with the folder chain
    // of its latest change.
    std::unordered_map<std::string, platform::SeenEntry> pending;
    for (;;) {
        std::unique_lock g(channel->lock);
        // Every arriving path starts the quiet period anew.
        const bool woke = channel->ready.wait_for(g, realtime_quiet_period,
                                                  [&] { return channel->closed || !channel->paths.empty(); });
        // Closing wins over waiting work: whatever is still pending is dropped unchecked.
        if (channel->closed) return;
        if (woke) {
            while (!channel->paths.empty()) {
                Changed& c = channel->paths.front();
                pending.insert_or_assign(std::move(c.path), std::move(c.seen));
                channel->paths.pop_front();
            }
            continue;
        }
        // The checks sleep and scan, so the lock must be free by then; otherwise the watcher would
        // block in send and stop draining the kernel's queue.
        g.unlock();
        if (pending.empty()) continue;
        check_batch(*drives, std::exchange(pending, {}), callback);
    }
}

// The later of content change and inode change, in 100 ns units since 1970: 2 s and 500 ns give
// 20'000'005. The ctime catches a file that was moved in or had its mtime set back.
std::int64_t changed_100ns(const struct stat& st) {
    const auto at = [](const timespec& t) { return std::int64_t{t.tv_sec} * 10'000'000 + t.tv_nsec / 100; };
    return std::max(at(st.st_mtim), at(st.st_ctim));
}

}  // namespace

// State of one running watch. drives and roots are filled before the thread starts and only read
// afterwards; the channel is shared because the checking thread may outlive this object.
struct RealtimeWatch::Impl {
    std::shared_ptr<const platform::DriveMap> drives;
    std::shared_ptr<PathChannel> channel = std::make_shared<PathChannel>();
    vd::unique_fd inotify;
    vd::unique_fd wake;  // an eventfd that wakes the watcher thread to look at the flags below
    // This flag and the next are set before poke(), so the woken thread finds them set.
    std::atomic<bool> stopping{false};
    std::atomic<bool> rescan_requested{false};
    // A watched folder: its path text and its chain from the drive root
    // (the chain's last step is the folder itself; `name` unused).
    struct Folder {
        std::string path;
        platform::SeenEntry chain;
    };
    // Holds just the folders whose own watch succeeded; rescan starts from them and depth_of
    // measures from them.
    std::vector<Folder> roots;
    std::unordered_map<int, Folder> folders;  // watch descriptor -> folder; the watcher thread's own
    std::thread thread;

    ~Impl() {
        // When start_realtime_watch fails early there is no thread yet, and joining would throw.
        if (thread.joinable()) {
            stopping.store(true);
            poke();
            thread.join();
        }
        // Closed after the join, when the watcher can send no more. The checking thread is not
        // waited for; it ends by itself.
        channel->close();
    }

    void poke() {
        // An eventfd adds up writes until it is read, so several pokes may cost one wake-up. A
        // write refused because the counter is full can be ignored: the descriptor is readable
        // then anyway.
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    // A file `name` of the watched folder.
    static Changed changed_in(const Folder& folder, std::string_view name) {
        // The copied dev and ino are not those of the named entry, which is why it is first
        // reopened with the false argument.
        Changed c{folder.path, folder.chain};
        c.path.push_back('\\');
        platform::append_win_name(c.path, name);
        c.seen.name = std::string(name);
        return c;
    }

    // Watches the open folder `dir` and every folder below it. The watch is
    // taken through the descriptor's /proc entry, which leads to exactly the
    // folder that was opened, so a swapped name never moves it. With
    // `since`, files changed at or after it are reported as well. Gives 0 or
    // the errno of watching `dir` itself.
    int watch_tree(vd::unique_fd dir, const Folder& folder, std::optional<std::int64_t> since, unsigned depth) {
        const std::string proc = fmt::format("/proc/self/fd/{}", dir.get());
        // The /proc entry is itself a link, so IN_DONT_FOLLOW in the mask would break this. The
        // watch comes before the listing: an entry made in between shows up in the listing, in an
        // event or in both, while the other order could miss it.
        const int wd = ::inotify_add_watch(inotify.get(), proc.c_str(), watch_mask);
        if (wd < 0) return errno;
        // inotify gives the same descriptor again for a folder already watched, so a rescan
        // overwrites the entry instead of adding a second one.
        folders[wd] = folder;
        struct stat here {};
        // From here on failures give 0: the folder itself is watched, only its content could not
        // be walked.
        if (::fstat(dir.get(), &here) != 0) return 0;
        platform::DirStream list(std::move(dir));
        if (!list.valid()) return 0;
        while (const dirent* e = list.next()) {
            const std::string_view name(e->d_name);
            platform::EntryStat st;
            if (platform::stat_entry(list.fd(), e->d_name, here.st_dev, st) != 0) continue;
            Changed child = changed_in(folder, name);
            if (st.kind == platform::EntryKind::folder) {
                // depth belongs to the open folder: at 127 its sub-folders are still watched, as
                // level 128, and theirs are left out.
                if (depth >= max_depth) {
                    log::warn(log_target, fmt::runtime(text_not_watched), child.path, text_too_deep);
                    continue;
                }
                vd::unique_fd sub;
                if (platform::open_checked_subdir(list.fd(), e->d_name, st, sub) != 0) continue;
                Folder below{std::move(child.path), std::move(child.seen)};
                below.chain.folders.push_back({std::string(name), st.dev, st.ino});
                below.chain.name.clear();
                // A sub-folder's error ends here in the log, so one unreadable branch does not
                // stop the walk of its neighbours.
                if (const int err = watch_tree(std::move(sub), below, since, depth + 1); err != 0)
                    log::warn(log_target, fmt::runtime(text_not_watched), below.path, vd::os_error_text(err));
            } else if (st.kind == platform::EntryKind::file && since) {
                struct stat fst {};
                // Not following links keeps one swapped in since stat_entry from lending its
                // target's times.
                if (::fstatat(list.fd(), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && changed_100ns(fst) >= *since)
                    channel->send(std::move(child));
            }
        }
        return 0;
    }

    // Opens the watched folder's sub-folder `name`, checked on the way down.
    std::optional<std::pair<vd::unique_fd, Folder>> open_below(const Folder& parent, std::string_view name) {
        // The chain is followed down again because the folder may have gone or been replaced since
        // its event was queued. The entry's identity is learned in the first step and used to
        // check the open in the second.
        Changed c = changed_in(parent, name);
        vd::unique_fd dir;
        platform::EntryStat st;
        if (platform::reopen_seen(*drives, c.seen, dir, st, false) != 0 || st.kind != platform::EntryKind::folder)
            return std::nullopt;
        vd::unique_fd sub;
        if (platform::open_checked_subdir(dir.get(), c.seen.name.c_str(), st, sub) != 0) return std::nullopt;
        Folder below{std::move(c.path), std::move(c.seen)};
        below.chain.folders.push_back({below.chain.name, st.dev, st.ino});
        below.chain.name.clear();
        return std::make_pair(std::move(sub), std::move(below));
    }

    // depth is the parent's, so the new folder is walked at depth + 1. A start time of 0 lets
    // through files changed at any time since 1970, which covers a full tree moved in as well as
    // files written early.
    void watch_new_folder(const Folder& parent, std::string_view name, unsigned depth) {
        if (depth >= max_depth) {
            log::warn(log_target, fmt::runtime(text_not_watched), changed_in(parent, name).path, text_too_deep);
            return;
        }
        auto opened = open_below(parent, name);
        if (!opened) return;
        // Files written before its watch was in place are reported now.
        if (const int err = watch_tree(std::move(opened->first), opened->second, std::int64_t{0}, depth + 1); err != 0)
            log::warn(log_target, fmt::runtime(text_not_watched), opened->second.path, vd::os_error_text(err));
    }

    // A watch follows the folder and not its name, so after a move its events would carry the old
    // path. If the folder stays inside a watched tree, the IN_MOVED_TO that follows watches it
    // anew under the new path. The IN_IGNORED events caused here find no entry in run() and are
    // skipped.
    void forget_folder(const std::string& path) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (platform::win_is_within(it->second.path, path)) {
                ::inotify_rm_watch(inotify.get(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Walking every root in full also puts watches on folders whose creation was among the lost
    // events. A root that cannot be opened is skipped this time but stays in roots.
    void rescan(std::int64_t since) {
        for (const Folder& root : roots)
            if (auto dir = open_root(root)) watch_tree(std::move(*dir), root, since, 0);
    }

    std::optional<vd::unique_fd> open_root(const Folder& root) {
        // A chain without steps is the drive root itself, which has no parent to look it up in.
        if (root.chain.folders.empty()) {
            auto dir = drives->open_root(root.chain.drive);
            if (!dir) return std::nullopt;
            return std::move(*dir);
        }
        // The chain ends in the folder itself, while reopen_seen takes parent folders plus an
        // entry. Steps A, B, C thus become folders A, B with entry C and C's dev and ino.
        platform::SeenEntry up = root.chain;
        const platform::SeenStep self = up.folders.back();
        up.folders.pop_back();
        up.name = self.name;
        up.dev = self.dev;
        up.ino = self.ino;
        vd::unique_fd parent, dir;
        platform::EntryStat st;
        if (platform::reopen_seen(*drives, up, parent, st) != 0) return std::nullopt;
        if (platform::open_checked_subdir(parent.get(), self.name.c_str(), st, dir) != 0) return std::nullopt;
        return dir;
    }

    // Depth of a watched folder below its root.
    unsigned depth_of(const Folder& folder) const {
        // With nested roots the longest one counts: roots of 2 and 4 steps and a folder of 7 give
        // depth 3.
        std::size_t best = 0;
        for (const Folder& root : roots)
            if (platform::win_is_within(folder.path, root.path)) best = std::max(best, root.chain.folders.size());
        const std::size_t here = folder.chain.folders.size();
        return here > best ? static_cast<unsigned>(here - best) : 0;
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "veldrin-watcher");
        // Events are read in place as inotify_event, hence the alignment. A read delivers whole
        // events, so none is split between two turns.
        alignas(inotify_event) char buffer[64 * 1024];
        std::int64_t last_complete = platform::now_100ns();
        for (;;) {
            pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Wake-ups go first; file events that are ready too stay in the kernel until the next
            // turn.
            if (fds[1].revents != 0) {
                // Reading resets the counter; without it poll would return at once every time.
                std::uint64_t count = 0;
                (void)!::read(wake.get(), &count, sizeof count);
                if (stopping.load()) return;
                // The request is cleared before the walk, so one made during the walk leads to
                // another.
                if (rescan_requested.exchange(false)) rescan(last_complete - overflow_margin_100ns);
                continue;
            }
            // Taken before the read, so changes made while these events are handled do not count
            // as covered.
            const std::int64_t read_at = platform::now_100ns();
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            bool overflow = false;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                // len includes the padding after the name, so this lands on the next event. It
                // must come before the branches below that skip the rest.
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    // The walk waits until the rest of the buffer is handled, so folder moves in
                    // it reach the map first.
                    overflow = true;
                    continue;
                }
                const auto folder = folders.find(ev->wd);
                // Events may still be queued for a watch that forget_folder has removed.
                if (folder == folders.end()) continue;
                // The kernel sends this when a watch ends. It is how deleted folders leave the
                // map, since the mask asks for no delete events.
                if (ev->mask & IN_IGNORED) {
                    folders.erase(folder);
                    continue;
                }
                if (ev->len == 0) continue;  // the watched folder itself
                const std::string_view name(ev->name);  // NUL-padded: up to the first NUL
                Changed changed = changed_in(folder->second, name);
                if (ev->mask & IN_ISDIR) {
                    // Within one rename this event comes before IN_MOVED_TO, so the old watches
                    // are gone before new ones are made.
                    if (ev->mask & IN_MOVED_FROM) forget_folder(changed.path);
                    if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                        const Folder parent = folder->second;  // the map may grow below
                        watch_new_folder(parent, name, depth_of(parent));
                    }
                    continue;
                }
                channel->send(std::move(changed));
            }
            // If the last complete read was at 12:00:30, files changed from 12:00:20 on are
            // reported again; the checking thread merges duplicates by path.
            if (overflow) rescan(last_complete - overflow_margin_100ns);
            last_complete = read_at;
        }
    }
};

namespace detail {
// Requests made before the watcher gets to them merge into one walk.
void request_rescan(RealtimeWatch& watch) {
    watch.impl_->rescan_requested.store(true);
    watch.impl_->poke();
}
}  // namespace detail

RealtimeWatch::RealtimeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete; ~Impl does the stopping.
RealtimeWatch::~RealtimeWatch() = default;

// Succeeds when at least one folder can be watched; others are skipped. Files already there are
// not reported, because the first walk has no start time.
vd::Result<std::shared_ptr<RealtimeWatch>> start_realtime_watch(const platform::DriveMap& drives,
                                                                const std::vector<std::string>& folders,
                                                                RealtimeCallback callback) {
    auto impl = std::make_unique<RealtimeWatch::Impl>();
    impl->drives = std::make_shared<const platform::DriveMap>(drives);
    // Non-blocking, so a read without events returns EAGAIN instead of holding the thread where it
    // could not see a stop request.
    impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) return realtime_fail(vd::os_error_text(errno));
    impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake) return realtime_fail(vd::os_error_text(errno));
    for (const std::string& folder : folders) {
        detail::Located found;
        if (detail::locate_windows_path(drives, folder, found) != 0 || found.st.kind != platform::EntryKind::folder)
            continue;
        vd::unique_fd dir = std::move(found.root);
        // A drive root comes with its own descriptor; any other folder is opened from its parent.
        if (!dir && platform::open_checked_subdir(found.parent.get(), found.name.c_str(), found.st, dir) != 0) continue;
        RealtimeWatch::Impl::Folder root{folder, found.seen};
        while (root.path.size() > 3 && (root.path.back() == '\\' || root.path.back() == '/')) root.path.pop_back();
        root.chain.folders = detail::folder_chain(found);
        root.chain.name.clear();
        if (const int err = impl->watch_tree(std::move(dir), root, std::nullopt, 0); err != 0) {
            log::warn(log_target, fmt::runtime(text_not_watched), folder, vd::os_error_text(err));
            continue;
        }
        impl->roots.push_back(std::move(root));
    }
    if (impl->roots.empty()) return realtime_fail(std::string(text_nothing_watched));
    try {
        // Detached because the callback may drop the last reference to the state and so run ~Impl
        // on this very thread, where a join would wait for itself. The thread holds shared copies
        // of channel and drives for the same reason.
        std::thread(debounce_loop, impl->channel, impl->drives, std::move(callback)).detach();
        // Moving the unique_ptr leaves the Impl at its address, and ~Impl joins the thread, so the
        // raw pointer stays valid while the thread runs.
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        // The checking thread, if it started, ends when the channel closes with impl.
        return realtime_fail(e.what());
    }
    return std::make_shared<RealtimeWatch>(std::move(impl));
}

void on_realtime_event(SecurityState& state, const platform::DriveMap& drives, const std::string& path,
                       const platform::SeenEntry& seen) {
    // The program's own security folder is passed over even when it lies inside a watched tree.
    if (auto own = drives.to_windows(state.security_dir()); own && platform::win_is_within(path, *own)) return;
    if (path_is_excluded(exclusion_roots(state.folder()), path)) return;
    vd::unique_fd parent;
    platform::EntryStat st;
    if (platform::reopen_seen(drives, seen, parent, st) != 0 || st.kind != platform::EntryKind::file) return;
    const EnginePtr engine = state.engine();
    FileScanner scanner(*engine);
    auto outcome = scanner.scan_at(parent.get(), seen.name.c_str(), st.size, true);
    if (outcome.kind != ScanOutcome::Detected) return;

    vd::ipc::Detection alert;
    alert.path = platform::display_text(path);
    alert.id = detection_id(alert.path, outcome.threat);
    alert.threat = outcome.threat;
    alert.engine = "veldrin";
    alert.sha256 = outcome.sha256;
    alert.size = st.size;
    alert.detected_at = unix_now();
    // Written before the quarantine attempt, so the detection is on record whatever comes of it; a
    // second entry tells the outcome.
    append_security_history(state.folder(), "detected", alert.path, alert.threat, alert.engine, "realtime");
    auto put = quarantine_put_seen(state.folder(), drives, seen, alert.threat, alert.engine, unix_now());
    alert.state = put ? vd::ipc::DetectionState::quarantined : vd::ipc::DetectionState::failed;
    append_security_history(state.folder(), put ? "quarantined" : "failed", alert.path, alert.threat, alert.engine,
                            "realtime");
    std::lock_guard g(state.realtime_events_lock);
    // The same path and threat found twice give two alerts but one entry here, that of the latest
    // file.
    state.realtime_seen.insert_or_assign(alert.id, seen);
    // Newest first, so the resize below cuts off the oldest.
    state.realtime_events.insert(state.realtime_events.begin(), std::move(alert));
    if (state.realtime_events.size() > realtime_alerts_kept) state.realtime_events.resize(realtime_alerts_kept);
    // Drops entries whose id no alert carries any more; one shared by two alerts stays until both
    // are gone.
    for (auto it = state.realtime_seen.begin(); it != state.realtime_seen.end();) {
        const bool kept = std::any_of(state.realtime_events.begin(), state.realtime_events.end(),
                                      [&](const vd::ipc::Detection& d) { return d.id == it->first; });
        it = kept ? std::next(it) : state.realtime_seen.erase(it);
    }
}

// Serves callers that have just the path text. A drive root has no parent and is passed over.
void on_realtime_event(SecurityState& state, const platform::DriveMap& drives, const std::string& path) {
    detail::Located found;
    if (detail::locate_windows_path(drives, path, found) != 0 || !found.parent) return;
    on_realtime_event(state, drives, path, found.seen);
}

// Enabling a watch that already runs does nothing, so it keeps the folders it started with.
// Disabling joins the watcher thread with watcher_lock held; that thread never takes this lock, so
// the two cannot block each other.
vd::Status switch_realtime(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site, bool enabled) {
    std::lock_guard g(state->watcher_lock);
    if (!enabled) {
        state->watcher.reset();
        return {};
    }
    if (state->watcher) return {};
    // The thread holds the state only weakly, so a state that is let go
    // while protection runs is still destroyed, and its watcher with it.
    RealtimeCallback callback = [weak = std::weak_ptr<SecurityState>(state), site](const std::string& path,
                                                                                  const platform::SeenEntry& seen) {
        if (auto held = weak.lock()) on_realtime_event(*held, site->drives, path, seen);
    };
    auto watch = start_realtime_watch(site->drives, quick_scan_roots(*site), std::move(callback));
    if (!watch) return vd::fail(std::move(watch).error());
    state->watcher = std::move(*watch);
    return {};
}

// The choice is saved first. If the watch then fails to start, the caller gets the error but the
// setting stays, and apply_realtime_state tries again when next called.
vd::Status set_realtime(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site, bool enabled) {
    auto saved = change_security_settings(state->folder(), [&](Settings& s) { s.realtime = enabled; });
    if (!saved) return realtime_fail(std::move(saved).error().message);
    return switch_realtime(state, site, enabled);
}

void apply_realtime_state(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site) {
    if (!state) return;
    const bool enabled = read_realtime_flag(state->folder());
    if (auto done = switch_realtime(state, site, enabled); !done)
        log::warn(service_target, "protección en tiempo real: {}", done.error().message);
}

bool realtime_running(SecurityState& state) {
    std::lock_guard g(state.watcher_lock);
    return state.watcher != nullptr;
}

std::vector<vd::ipc::Detection> realtime_alerts(SecurityState& state) {
    std::lock_guard g(state.realtime_events_lock);
    return state.realtime_events;
}

// realtime_enabled tells whether a watch is running, not what the settings say. The locks are
// taken one after the other, so the values may come from slightly different moments.
StatusExtras realtime_status_extras(SecurityState& state) {
    StatusExtras extras;
    extras.realtime_enabled = realtime_running(state);
    extras.quarantined = static_cast<std::uint32_t>(list_quarantine(state.folder()).size());
    extras.realtime_events = realtime_alerts(state);
    return extras;
}

}  // namespace vd::security
