#pragma once
// The security status the interface polls: the engine list (the service's
// own engine, ClamAV, Microsoft Defender), what the current engine holds, the
// progress of the current or last scan and what real-time protection and the
// quarantine report.
//
// Cost: building the engine list runs `clamscan --version` (at most 10 s);
// the list is kept for 60 seconds in the state, so a status poll normally
// starts no program. Run it as a blocking job.

#include <cstdint>
#include <vector>

#include "vd/ipc/security_records.hpp"
#include "vd/security/scan_job.hpp"
#include "vd/security/state.hpp"

namespace vd::security {

// What real-time protection and the quarantine add to the status: whether a
// folder watcher is running (not the saved setting), the number of items in
// quarantine and the recent real-time alerts. Until those parts exist the
// service passes the defaults.
struct StatusExtras {
    bool realtime_enabled = false;
    std::uint32_t quarantined = 0;
    std::vector<vd::ipc::Detection> realtime_events;
};

// The three entries, built afresh: "veldrin" always available, "clamav" with
// the first line of `clamscan --version`, "defender".
std::vector<vd::ipc::EngineInfo> build_engine_list(const SecurityState& state, const ScanSite& site,
                                                   const ScanEngine& engine);

// Never fails. The engine list comes from the cache when it is younger than
// 60 seconds; the scan progress is a copy taken under the status lock.
vd::ipc::SecurityStatus engines_status(SecurityState& state, const ScanSite& site, const StatusExtras& extras = {});

// `status`: the reply `status`. Blocking: run it as a job.
vd::ipc::SecurityStatus op_status(SecurityState& state, const ScanSite& site, const StatusExtras& extras = {});

}  // namespace vd::security
