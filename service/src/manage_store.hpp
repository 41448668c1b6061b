#pragma once
// The persisted management state (management.json), as it is read at start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/status_records.hpp"

namespace vd::service {

inline constexpr uint32_t kDefaultAutoDays = 7;
inline constexpr std::size_t kManageLogEntries = 20;

struct ManageStore {
    ipc::ManageSettings settings{false, false, kDefaultAutoDays};
    std::optional<uint64_t> anchor_at;     // start of the maintenance schedule
    std::optional<uint64_t> last_auto_at;  // last maintenance run
    uint64_t last_auto_freed = 0;
    std::vector<ipc::ManageLog> log;  // newest first, at most 20

    friend bool operator==(const ManageStore&, const ManageStore&) = default;
};

// The server names a log entry's kind and much of its detail: each is cut
// (clip_text) so that no entry, and so no reply and no file, grows with what
// a server sends.
ipc::ManageLog bounded_log_entry(ipc::ManageLog entry);

// 0 becomes 1, anything above 90 becomes 90.
uint32_t clamp_auto_days(uint32_t days);

// One object, every top-level member optional, unknown keys skipped,
// repeated keys and wrong types refused.
Result<ManageStore> parse_manage_store_json(std::string_view text);

// The file's text read by the store's rules: anything that does not read
// (bad JSON, a repeated key, a wrong type, text after the value) gives the
// defaults for everything. `auto_days` is clamped either way; the log is
// bounded as push_manage_log bounds it (20 entries, each bounded_log_entry).
ManageStore parse_manage_store(std::string_view text);

// The file read whole; a missing or unreadable file gives the defaults.
ManageStore load_manage_store(const std::filesystem::path& file);

// The file's text: two-space indent, ": " after keys, one member per line,
// no final line feed. No anchor is written as 0.
std::string manage_store_text(const ManageStore& store);

// Replaces the file with the text (vd::replace_file: never half written, no
// temporary file shared or left behind), making the folder first. Error `io`
// with the failing path and the reason.
Status write_manage_store(const std::filesystem::path& file, std::string_view text);

}  // namespace vd::service
