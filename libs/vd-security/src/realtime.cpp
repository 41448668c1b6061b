#include "vd/security/realtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Paths from the watcher to the checking thread; unbounded, closed once.
struct PathChannel {
    std::mutex lock;  // guards paths and closed
    std::condition_variable ready;
    std::deque<std::string> paths;
    bool closed = false;

    void send(std::string path) {
        {
            std::lock_guard g(lock);
            if (closed) return;
            paths.push_back(std::move(path));
        }
        ready.notify_one();
    }
    void close() {
        {
            std::lock_guard g(lock);
            closed = true;
        }
        ready.notify_all();
    }
};

// Every path that stayed a regular file of the same size over the pause.
void check_batch(const platform::DriveMap& drives, std::unordered_set<std::string> batch,
                 const RealtimeCallback& callback) {
    for (const std::string& path : batch) {
        detail::Located first;
        if (detail::locate_windows_path(drives, path, first) != 0) continue;
        if (!first.parent || first.st.kind != platform::EntryKind::file) continue;
        std::this_thread::sleep_for(realtime_size_pause);
        detail::Located again;
        if (detail::locate_windows_path(drives, path, again) != 0) continue;
        if (again.st.kind != platform::EntryKind::file || again.st.size != first.st.size) continue;
        callback(path);
    }
}

void debounce_loop(std::shared_ptr<PathChannel> channel, std::shared_ptr<const platform::DriveMap> drives,
                   RealtimeCallback callback) {
    // The kernel keeps 15 characters of a thread name: "veldrin-realtim".
    ::prctl(PR_SET_NAME, "veldrin-realtime");
    std::unordered_set<std::string> pending;
    for (;;) {
        std::unique_lock g(channel->lock);
        // Every arriving path starts the quiet period anew.
        const bool woke = channel->ready.wait_for(g, realtime_quiet_period,
                                                  [&] { return channel->closed || !channel->paths.empty(); });
        if (channel->closed) return;
        if (woke) {
            while (!channel->paths.empty()) {
                pending.insert(std::move(channel->paths.front()));
                channel->paths.pop_front();
            }
            continue;
        }
        g.unlock();
        if (pending.empty()) continue;
        check_batch(*drives, std::exchange(pending, {}), callback);
    }
}

std::int64_t changed_100ns(const struct stat& st) {
    const auto at = [](const timespec& t) { return std::int64_t{t.tv_sec} * 10'000'000 + t.tv_nsec / 100; };
    return std::max(at(st.st_mtim), at(st.st_ctim));
}

}  // namespace

struct RealtimeWatch::Impl {
    std::shared_ptr<const platform::DriveMap> drives;
    std::shared_ptr<PathChannel> channel = std::make_shared<PathChannel>();
    vd::unique_fd inotify;
    vd::unique_fd wake;  // an eventfd that wakes the watcher thread to look at the flags below
    std::atomic<bool> stopping{false};
    std::atomic<bool> rescan_requested{false};
    std::vector<std::string> roots;
    std::unordered_map<int, std::string> folders;  // watch descriptor -> Windows path; the watcher thread's own
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            stopping.store(true);
            poke();
            thread.join();
        }
        channel->close();
    }

    void poke() {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    // Watches the open folder `dir` (at `path`) and every folder below it.
    // The watch is taken through the descriptor's /proc entry, which leads
    // to exactly the folder that was opened, so a swapped name never moves it.
    // With `since`, files changed at or after it are reported as well.
    // Gives 0 or the errno of watching `dir` itself.
    int watch_tree(vd::unique_fd dir, const std::string& path, std::optional<std::int64_t> since, unsigned depth) {
        const std::string proc = fmt::format("/proc/self/fd/{}", dir.get());
        const int wd = ::inotify_add_watch(inotify.get(), proc.c_str(), watch_mask);
        if (wd < 0) return errno;
        folders[wd] = path;
        struct stat here {};
        if (depth >= max_depth || ::fstat(dir.get(), &here) != 0) return 0;
        platform::DirStream list(std::move(dir));
        if (!list.valid()) return 0;
        while (const dirent* e = list.next()) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            platform::EntryStat st;
            if (platform::stat_entry(list.fd(), e->d_name, here.st_dev, st) != 0) continue;
            const std::string child = platform::win_join(path, name);
            if (st.kind == platform::EntryKind::folder) {
                vd::unique_fd sub;
                if (platform::open_checked_subdir(list.fd(), e->d_name, st, sub) != 0) continue;
                if (const int err = watch_tree(std::move(sub), child, since, depth + 1); err != 0)
                    log::warn(log_target, fmt::runtime(text_not_watched), child, vd::os_error_text(err));
            } else if (st.kind == platform::EntryKind::file && since) {
                struct stat fst {};
                if (::fstatat(list.fd(), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && changed_100ns(fst) >= *since)
                    channel->send(child);
            }
        }
        return 0;
    }

    void watch_new_folder(const std::string& path) {
        auto dir = drives->open_dir(path);
        if (!dir) return;
        // Files written before its watch was in place are reported now.
        if (const int err = watch_tree(std::move(*dir), path, std::int64_t{0}, 0); err != 0)
            log::warn(log_target, fmt::runtime(text_not_watched), path, vd::os_error_text(err));
    }

    void forget_folder(const std::string& path) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (platform::win_is_within(it->second, path)) {
                ::inotify_rm_watch(inotify.get(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void rescan(std::int64_t since) {
        for (const std::string& root : roots)
            if (auto dir = drives->open_dir(root)) watch_tree(std::move(*dir), root, since, 0);
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "veldrin-watcher");
        alignas(inotify_event) char buffer[64 * 1024];
        std::int64_t last_complete = platform::now_100ns();
        for (;;) {
            pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake.get(), &count, sizeof count);
                if (stopping.load()) return;
                if (rescan_requested.exchange(false)) rescan(last_complete - overflow_margin_100ns);
                continue;
            }
            const std::int64_t read_at = platform::now_100ns();
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            bool overflow = false;
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    overflow = true;
                    continue;
                }
                const auto folder = folders.find(ev->wd);
                if (folder == folders.end()) continue;
                if (ev->mask & IN_IGNORED) {
                    folders.erase(folder);
                    continue;
                }
                if (ev->len == 0) continue;  // the watched folder itself
                const std::string path = platform::win_join(folder->second, ev->name);
                if (ev->mask & IN_ISDIR) {
                    if (ev->mask & IN_MOVED_FROM) forget_folder(path);
                    if (ev->mask & (IN_CREATE | IN_MOVED_TO)) watch_new_folder(path);
                    continue;
                }
                channel->send(path);
            }
            if (overflow) rescan(last_complete - overflow_margin_100ns);
            last_complete = read_at;
        }
    }
};

namespace detail {
void request_rescan(RealtimeWatch& watch) {
    watch.impl_->rescan_requested.store(true);
    watch.impl_->poke();
}
}  // namespace detail

RealtimeWatch::RealtimeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RealtimeWatch::~RealtimeWatch() = default;

vd::Result<std::shared_ptr<RealtimeWatch>> start_realtime_watch(const platform::DriveMap& drives,
                                                                const std::vector<std::string>& folders,
                                                                RealtimeCallback callback) {
    auto impl = std::make_unique<RealtimeWatch::Impl>();
    impl->drives = std::make_shared<const platform::DriveMap>(drives);
    impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) return realtime_fail(vd::os_error_text(errno));
    impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake) return realtime_fail(vd::os_error_text(errno));
    for (const std::string& folder : folders) {
        auto dir = drives.open_dir(folder);
        if (!dir) continue;
        if (const int err = impl->watch_tree(std::move(*dir), folder, std::nullopt, 0); err != 0) {
            log::warn(log_target, fmt::runtime(text_not_watched), folder, vd::os_error_text(err));
            continue;
        }
        impl->roots.push_back(folder);
    }
    if (impl->roots.empty()) return realtime_fail(std::string(text_nothing_watched));
    try {
        std::thread(debounce_loop, impl->channel, impl->drives, std::move(callback)).detach();
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        // The checking thread, if it started, ends when the channel closes with impl.
        return realtime_fail(e.what());
    }
    return std::make_shared<RealtimeWatch>(std::move(impl));
}

void on_realtime_event(SecurityState& state, const platform::DriveMap& drives, const std::string& path) {
    if (auto own = drives.to_windows(state.security_dir()); own && platform::win_is_within(path, *own)) return;
    if (path_is_excluded(exclusion_roots(state.folder()), path)) return;
    detail::Located found;
    if (detail::locate_windows_path(drives, path, found) != 0 || !found.parent) return;
    if (found.st.kind != platform::EntryKind::file) return;
    const EnginePtr engine = state.engine();
    FileScanner scanner(*engine);
    auto outcome = scanner.scan_at(found.parent.get(), found.name.c_str(), found.st.size, true);
    if (outcome.kind != ScanOutcome::Detected) return;

    vd::ipc::Detection alert;
    alert.path = platform::display_text(path);
    alert.id = detection_id(alert.path, outcome.threat);
    alert.threat = outcome.threat;
    alert.engine = "veldrin";
    alert.sha256 = outcome.sha256;
    alert.size = found.st.size;
    alert.detected_at = unix_now();
    append_security_history(state.folder(), "detected", alert.path, alert.threat, alert.engine, "realtime");
    auto put = quarantine_put(state.folder(), drives, path, alert.threat, alert.engine, unix_now());
    alert.state = put ? vd::ipc::DetectionState::quarantined : vd::ipc::DetectionState::failed;
    append_security_history(state.folder(), put ? "quarantined" : "failed", alert.path, alert.threat, alert.engine,
                            "realtime");
    std::lock_guard g(state.realtime_events_lock);
    state.realtime_events.insert(state.realtime_events.begin(), std::move(alert));
    if (state.realtime_events.size() > realtime_alerts_kept) state.realtime_events.resize(realtime_alerts_kept);
}

vd::Status switch_realtime(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site, bool enabled) {
    std::lock_guard g(state->watcher_lock);
    if (!enabled) {
        state->watcher.reset();
        return {};
    }
    if (state->watcher) return {};
    // The thread holds the state only weakly, so a state that is let go
    // while protection runs is still destroyed, and its watcher with it.
    RealtimeCallback callback = [weak = std::weak_ptr<SecurityState>(state), site](const std::string& path) {
        if (auto held = weak.lock()) on_realtime_event(*held, site->drives, path);
    };
    auto watch = start_realtime_watch(site->drives, quick_scan_roots(*site), std::move(callback));
    if (!watch) return vd::fail(std::move(watch).error());
    state->watcher = std::move(*watch);
    return {};
}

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

StatusExtras realtime_status_extras(SecurityState& state) {
    StatusExtras extras;
    extras.realtime_enabled = realtime_running(state);
    extras.quarantined = static_cast<std::uint32_t>(list_quarantine(state.folder()).size());
    extras.realtime_events = realtime_alerts(state);
    return extras;
}

}  // namespace vd::security
