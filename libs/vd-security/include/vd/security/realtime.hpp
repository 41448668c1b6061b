#pragma once
// Real-time protection: the quick-scan folders watched with inotify, whole
// trees (new subfolders included); a changed file is checked once a burst of
// changes has been quiet for 800 ms and its size held for 150 ms, scanned
// with the service's own engine, and a threat is quarantined at once with an
// alert and the history lines "detected" and "quarantined" (or "failed").
//
// Cost: while on, two threads run: the watcher's own ("veldrin-watcher")
// and the checking thread "veldrin-realtime". Switching it off stops the
// watcher (joined) and closes the channel; the checking thread finishes the
// batch it holds and ends by itself. Starting walks every watched tree once.
//
// Every path here is a Windows path of the installation; folders are opened
// descriptor-relatively from the drive root and never through a link, and a
// lost-events overflow of the kernel queue is made good by walking the trees
// again for what changed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/platform/paths.hpp"
#include "vd/security/scan_job.hpp"
#include "vd/security/state.hpp"
#include "vd/security/status.hpp"

namespace vd::security {

inline constexpr std::chrono::milliseconds realtime_quiet_period{800};
inline constexpr std::chrono::milliseconds realtime_size_pause{150};
inline constexpr std::size_t realtime_alerts_kept = 20;

// Called on "veldrin-realtime" with each file whose size held still: its
// path text and the file itself as the watcher saw it (folder chain and
// identity), which is what the check opens.
using RealtimeCallback = std::function<void(const std::string& path, const platform::SeenEntry& seen)>;

// The running watcher; dropping it stops the watching.
class RealtimeWatch;
namespace detail {
// Walks the watched trees again as after a lost-events overflow (a seam for tests).
void request_rescan(RealtimeWatch& watch);
}  // namespace detail

class RealtimeWatch {
public:
    struct Impl;
    explicit RealtimeWatch(std::unique_ptr<Impl> impl);
    ~RealtimeWatch();
    RealtimeWatch(const RealtimeWatch&) = delete;
    RealtimeWatch& operator=(const RealtimeWatch&) = delete;

private:
    friend void detail::request_rescan(RealtimeWatch& watch);
    std::unique_ptr<Impl> impl_;
};

// Watches each folder that exists (a missing one, or one that is not a
// folder, silently skipped; one that cannot be watched logged as "no se pudo
// vigilar {}: {}", as is a folder too deep to watch) and starts the checking thread. Error `realtime_failed`:
// "no hay carpetas que vigilar", or the system's text.
vd::Result<std::shared_ptr<RealtimeWatch>> start_realtime_watch(const platform::DriveMap& drives,
                                                                const std::vector<std::string>& folders,
                                                                RealtimeCallback callback);

// The check of one path (on "veldrin-realtime"): skipped inside the security
// folder and in excluded folders; a detection is recorded, quarantined and
// put at the front of the alerts (at most 20).
// The file opened and quarantined is `seen`, never what `path` leads to.
void on_realtime_event(SecurityState& state, const platform::DriveMap& drives, const std::string& path,
                       const platform::SeenEntry& seen);
// The file at the Windows path `path` now.
void on_realtime_event(SecurityState& state, const platform::DriveMap& drives, const std::string& path);

// Starts or stops the watcher under the state's watcher lock. On while on
// changes nothing (the folders of the first start stay).
vd::Status switch_realtime(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site, bool enabled);
// Saves the flag in the settings, then switches. Errors `realtime_failed`.
vd::Status set_realtime(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site, bool enabled);
// Brings the watcher in line with the saved flag; a failure is logged as
// "protección en tiempo real: {}".
void apply_realtime_state(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site);

bool realtime_running(SecurityState& state);
std::vector<vd::ipc::Detection> realtime_alerts(SecurityState& state);
// What the status reply takes from real-time protection and the quarantine.
StatusExtras realtime_status_extras(SecurityState& state);

}  // namespace vd::security
