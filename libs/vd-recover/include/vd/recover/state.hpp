#pragma once
// The recovery part of the service: the one job slot that scans and
// restores share, with its status record and its cancel flag, and the stored
// result of the last scan that finished successfully. One per service, built
// idle at start and shared by counted reference with every recovery call and
// job. Safe from any thread; its members have separate locks and no method
// holds two of them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/recover_records.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/ntfs.hpp"

namespace vd::recover {

enum class RecoverHealth : std::uint8_t { good, partial, lost, unsupported };
// "good", "partial", "lost", "unsupported".
std::string_view health_text(RecoverHealth health) noexcept;

// A deleted file found in the MFT. Restore and preview read its record again
// and compare `sequence`, so a record reused since the scan never yields
// another file's bytes.
struct MftEntry {
    std::optional<std::int64_t> mtime;
    std::string name;
    std::string path;  // relative, ending with the name
    std::uint64_t record = 0;
    std::uint64_t size = 0;
    std::optional<std::string> note;
    std::uint16_t sequence = 0;
    RecoverHealth health = RecoverHealth::good;
    std::uint8_t intact_pct = 0;
    friend bool operator==(const MftEntry&, const MftEntry&) = default;
};

// A run of bytes of the scanned source (a carved file): read as it stands.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Where a found item's data lives.
using ItemBacking = std::variant<MftEntry, ByteRange>;

// The in-memory result of a successful scan; immutable once stored.
struct RecoverScanResult {
    std::vector<ipc::RecoverItem> items;  // display order
    std::vector<ItemBacking> backing;     // one per item, same positions
    std::vector<ipc::PartitionDto> partitions;
    std::unordered_map<std::string, std::size_t> item_index;  // id -> position
    SharedSource source;
    SharedVolume volume;  // when the scan opened one
    std::optional<char> drive_letter;  // upper case; volumes only
    ipc::RecoverMode mode = ipc::RecoverMode::deleted;

    // Each item's path and category in lower case, made once so a filtered
    // page costs one substring search per item.
    std::vector<std::string> lowered_paths;
    std::vector<std::string> lowered_categories;

    // Fills `item_index` and the lowered texts from the items.
    void index_items();
    // The position of an id, none when the scan did not find it.
    std::optional<std::size_t> find(std::string_view id) const;
};
using SharedScanResult = std::shared_ptr<const RecoverScanResult>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Closes the operation-history record a long job filed under `key`
// ("recover_scan", "recover_restore"): status, summary, error. Called with
// the status lock held, once per job. May be empty.
using JobFinished = std::function<void(std::string_view key, std::string_view status, std::string_view summary,
                                       std::optional<std::string_view> error)>;

class RecoveryState {
public:
    // Idle: no job, the status at its start values, a clear cancel flag.
    RecoveryState() = default;
    RecoveryState(const RecoveryState&) = delete;
    RecoveryState& operator=(const RecoveryState&) = delete;

    // A copy of the status record, taken under its lock.
    ipc::RecoverStatus status() const;

    // Whether a scan or a restore job runs.
    bool busy() const noexcept { return busy_.load(); }

    // The busy guard: one atomic exchange. Refused with `busy` "ya hay un
    // análisis o una recuperación en marcha"; otherwise a fresh cancel flag
    // replaces the stored one, `initial` replaces the status, and the flag
    // is returned. The claimer must call release_slot at its very end.
    vd::Result<CancelFlag> claim_slot(ipc::RecoverStatus initial);
    void release_slot() noexcept { busy_.store(false); }

    // Sets the current job's flag; nothing running is no error.
    void cancel();

    // done, total, found = 0 and message, under the status lock.
    void set_progress(std::uint64_t done, std::uint64_t total, std::string message);

    // Runs `change` on the status record under its lock.
    template <class F>
    void update_status(F&& change) {
        std::lock_guard lock(status_mutex_);
        change(status_);
    }

    SharedScanResult last_scan() const;
    void store_last_scan(SharedScanResult result);

private:
    // Guards `status_`, the record the interface polls.
    mutable std::mutex status_mutex_;
    ipc::RecoverStatus status_;

    // Guards `cancel_`; every claimed job installs a fresh flag.
    mutable std::mutex cancel_mutex_;
    CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);

    // Guards `last_scan_`, replaced whole: a reader keeps the one it took.
    mutable std::mutex last_scan_mutex_;
    SharedScanResult last_scan_;

    std::atomic<bool> busy_{false};
};

inline constexpr std::string_view busy_text = "ya hay un análisis o una recuperación en marcha";
inline constexpr std::string_view no_scan_text = "primero hay que analizar una unidad";

}  // namespace vd::recover
