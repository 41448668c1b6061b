#pragma once
// Scan jobs: the roots of a quick, full or custom scan, the check of a path
// the user typed, and the scan itself on its own thread `veldrin-scan`, one
// at a time, followed through the state's scan status and stopped by its
// cancel flag.
//
// Every path here is a Windows path; the site's drive map reaches the host
// only descriptor-relatively: the walk never follows a link and treats a
// mount point as a reparse point (neither scanned nor entered), and obeys
// the exclusions stored when the scan starts.
//
// Cost: start_security_scan starts a thread and returns at once; the thread
// is detached and holds the state, the site and the engine until it ends.
// check_scan_path touches the disk (run it as a blocking job).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/security_records.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/runner.hpp"
#include "vd/security/state.hpp"

namespace vd::security {

// What a scan reaches of the maintained installation, shared read-only by
// counted reference so a running scan keeps it alive. The runner may be an
// aliasing reference into the object that owns it.
struct ScanSite {
    platform::DriveMap drives;
    std::vector<std::string> drive_roots;        // "C:\" per fixed drive, letter order
    std::optional<std::string> users_folder;     // {SystemDrive}\Users
    std::optional<std::string> windows_folder;   // SystemRoot
    std::optional<std::string> program_files;    // ProgramFiles of the installation
    std::shared_ptr<const platform::Runner> runner;  // never null
};
using ScanSitePtr = std::shared_ptr<const ScanSite>;

// Downloads, Desktop, AppData\Local\Temp and the Startup folder of every
// profile (not "Default User", "All Users", "Default"), then the Windows
// folder's Temp: the ones that exist as folders, in that order. Also the
// folders real-time protection watches.
std::vector<std::string> quick_scan_roots(const ScanSite& site);

// The roots of a scan of `kind` (a custom scan's path already cleaned).
std::vector<std::string> scan_roots(const ScanSite& site, vd::ipc::ScanKind kind, std::string_view custom_path);

// The text cleaned (white space and double quotes around it dropped), then
// looked at through the drive map without following a link: a PathInfo with
// a problem and its kind (`not_absolute`, `not_found`, `access_denied`,
// `other`) when the path cannot be scanned. Never fails.
vd::ipc::PathInfo check_scan_path(const platform::DriveMap& drives, std::string_view text);

// How a scan ended, for its operation-history record: status "completed" or
// "cancelled" ("failed" only when the job itself broke), the summary "{}
// archivos analizados, {} amenaza(s) detectada(s)", and an error text.
struct ScanEnd {
    std::string status;
    std::string summary;
    std::optional<std::string> error;
    friend bool operator==(const ScanEnd&, const ScanEnd&) = default;
};
// Called once by the scan thread when a scan ends, after its history lines
// and before a new scan can start. May be empty.
using ScanFinished = std::function<void(const ScanEnd&)>;

// Builds the roots and starts the scan thread, or refuses: the custom path's
// problem (its kind as code), `nothing_to_scan`, `busy`, or `internal` when
// the thread cannot start (the running mark and the status are then put
// back as they were). A refusal leaves the status untouched.
vd::Status start_security_scan(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site,
                               vd::ipc::ScanKind kind, const std::optional<std::string>& path,
                               ScanFinished on_finish);

// Sets the current scan's cancel flag; no scan running is no error.
void cancel_security_scan(SecurityState& state);

// --- operations of the security call --------------------------------------------------

// `scan_start`: a path sent with kind quick or full is ignored. The reply is
// `done` on success.
vd::Status op_scan_start(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site,
                         const vd::ipc::SecurityCall::ScanStart& call, ScanFinished on_finish);
// `scan_cancel`: always `done`.
void op_scan_cancel(SecurityState& state);
// `check_path`: the reply `path_info`. Blocking: run it as a job.
vd::ipc::PathInfo op_check_path(const ScanSite& site, std::string_view path);

}  // namespace vd::security
