#pragma once
// The service-wide security state and the library side of the security
// calls that need nothing but it: exclusions, the event history and the
// signature-pack update. The service's handler answers `security_unavailable`
// when it holds no state, and otherwise wraps these results in its reply.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/security_records.hpp"
#include "vd/platform/walk.hpp"
#include "vd/security/engine.hpp"
#include "vd/security/folder.hpp"
#include "vd/security/token.hpp"

namespace vd::security {

class RealtimeWatch;  // vd/security/realtime.hpp

struct SecurityConfig {
    std::string data_dir;                  // host path of the data directory
    uid_t owner = 0;                       // who must own the security folders (the service's user)
    // The keys built into the program (builtin_signing_keys); they must live
    // as long as the state.
    std::span<const SigningKey> keys;
    // VELDRIN_CLAMSCAN as the process has it (clamscan_setting_from_env), or
    // none: then ClamAV is looked for in the data directory's engines folder.
    std::optional<std::string> clamscan;
};

// The status of the current or last scan, shared by the state, the scan
// thread and the status reply; it lives as long as its last holder.
struct ScanStatus {
    mutable std::mutex lock;  // guards progress and seen
    vd::ipc::ScanProgress progress;
    // The file each detection was found on, by detection id: the quarantine
    // reopens that file, never what its path text would lead to now.
    std::unordered_map<std::string, platform::SeenEntry> seen;
};
using ScanStatusPtr = std::shared_ptr<ScanStatus>;

// One scan's cancel flag: read without a lock by the walk and the runner.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class SecurityState {
public:
    SecurityState(std::unique_ptr<SecurityFolder> folder, std::string engines_dir, std::span<const SigningKey> keys,
                  EnginePtr engine, uid_t owner = 0, std::optional<std::string> clamscan = std::nullopt);

    SecurityFolder& folder() noexcept { return *folder_; }
    const std::string& security_dir() const noexcept { return folder_->path; }
    const std::string& quarantine_dir() const noexcept { return folder_->quarantine_path; }
    const std::string& engines_dir() const noexcept { return engines_dir_; }
    std::span<const SigningKey> keys() const noexcept { return keys_; }
    // Who must own what the service runs from the engines folder.
    uid_t owner() const noexcept { return owner_; }
    const std::optional<std::string>& clamscan_setting() const noexcept { return clamscan_; }

    // The current engine; a holder keeps using it after a newer one is installed.
    EnginePtr engine() const;
    void replace_engine(EnginePtr engine);

    // Held for a whole installation, so two never overlap and the version
    // test and the swap are one step.
    std::mutex install_lock;

    // --- scans ---------------------------------------------------------------------
    const ScanStatusPtr& scan_status() const noexcept { return scan_status_; }
    // The current scan's flag.
    CancelFlag cancel_flag() const;
    // Puts a fresh flag (false) in place of the previous one and gives it, so
    // a late cancel never stops the next scan.
    CancelFlag renew_cancel_flag();
    // Sets the current flag; nothing else.
    void cancel_scan();
    // Set while a scan job runs: one atomic exchange takes it.
    std::atomic<bool> scan_running{false};

    // The engine list of the status reply, reused for 60 seconds.
    struct EngineList {
        std::chrono::steady_clock::time_point built;
        std::vector<vd::ipc::EngineInfo> engines;
    };
    std::mutex engine_list_lock;  // guards engine_list_cache; never held while a list is built
    std::optional<EngineList> engine_list_cache;

    // --- real-time protection ------------------------------------------------------
    // Lock order: watcher_lock, then the scan status, then realtime_events_lock.
    std::mutex watcher_lock;  // guards watcher; held for a whole switch
    std::shared_ptr<RealtimeWatch> watcher;  // empty while protection is off
    std::mutex realtime_events_lock;  // guards realtime_events and realtime_seen
    std::vector<vd::ipc::Detection> realtime_events;  // newest first, at most 20
    std::unordered_map<std::string, platform::SeenEntry> realtime_seen;  // by alert id, for the alerts kept

private:
    std::unique_ptr<SecurityFolder> folder_;
    std::string engines_dir_;
    std::span<const SigningKey> keys_;
    uid_t owner_;
    std::optional<std::string> clamscan_;
    mutable std::mutex engine_lock_;  // guards engine_ (copy or swap of the reference only)
    EnginePtr engine_;
    ScanStatusPtr scan_status_ = std::make_shared<ScanStatus>();
    mutable std::mutex cancel_lock_;  // guards replacing and setting cancel_flag_
    CancelFlag cancel_flag_ = std::make_shared<std::atomic<bool>>(false);
};

// Prepares the folders (see open_security_folder) and builds the state with
// the built-in engine. Error `security_unavailable` with the text to log.
vd::Result<std::shared_ptr<SecurityState>> build_security_state(const SecurityConfig& config);

// What the service start does: build_security_state, then load_saved_pack.
// On failure it logs the error (target vd_service) and gives null: security
// stays unavailable for the run.
std::shared_ptr<SecurityState> start_security(const SecurityConfig& config);

// Loads pack.token into the engine when it verifies with the state's keys and
// builds; otherwise keeps the current engine (a missing or unreadable file
// silently, any other fault with the warning "el paquete de firmas guardado
// no es válido y se ignora: {}"). The file is never changed.
void load_saved_pack(SecurityState& state);

std::optional<std::uint64_t> current_pack_version(const SecurityState& state);

// Verifies the token with the state's keys, parses and compiles its pack,
// stores the token (pack.token.tmp, then renamed onto pack.token) and only
// then swaps the engine. Not newer than the installed pack: updated false,
// "Ya tienes la última versión.", nothing written. Errors: `invalid_token`
// from the check; `pack_invalid` with the plain text of the fault otherwise.
// Every failure leaves the engine and pack.token as they were.
vd::Result<vd::ipc::UpdateResult> install_security_pack(SecurityState& state, std::string_view token);

// --- the server seam of `update` ---------------------------------------------------

// What `update` asks the server: the installed pack version, or none while
// only the built-in rules are loaded.
struct PackRequest {
    std::optional<std::uint64_t> have;
};
// The server connection's fetch: the signed token text exactly as received,
// none when the server has no pack, or its error (code and message).
using PackFetcher = std::function<vd::Result<std::optional<std::string>>(const PackRequest&)>;

// --- operations of the security call --------------------------------------------------

vd::ipc::SecurityReply::Exclusions op_exclusion_list(SecurityState& state);
// `bad_request` with the refusal or the save error's text.
vd::Result<vd::ipc::SecurityReply::Exclusions> op_exclusion_add(SecurityState& state, std::string_view path);
vd::Result<vd::ipc::SecurityReply::Exclusions> op_exclusion_remove(SecurityState& state, std::string_view path);
vd::ipc::SecurityReply::History op_history(SecurityState& state);
// Blocking (the fetch and the compilation): run it as a job. The fetch's
// error is answered unchanged; a pack that cannot be installed answers
// `pack_invalid` "el paquete de firmas no se pudo instalar y se conserva el
// anterior: {}".
vd::Result<vd::ipc::UpdateResult> op_update(SecurityState& state, const PackFetcher& fetch);

}  // namespace vd::security
