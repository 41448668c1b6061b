#pragma once
// The security event history: history.jsonl of the security folder, one
// compact JSON HistoryEntry per line, oldest first.
//
// Appends are serialised by the folder's history lock; an entry always lands
// on a line of its own (a file whose last line lacks its line feed gets one
// first). When an append makes the file longer than 2000 lines it is cut to
// the newest 1000 through history.jsonl.tmp, so a crash never leaves half a
// history. Nothing here reports an error: a lost entry is only logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/ipc/security_records.hpp"
#include "vd/security/folder.hpp"

namespace vd::security {

inline constexpr std::size_t history_max_lines = 2000;
inline constexpr std::size_t history_kept_lines = 1000;
inline constexpr std::size_t history_read_limit = 200;

// Stamps the entry with the current time (whole seconds since 1970, 0 before).
void append_security_history(SecurityFolder& folder, std::string_view action, std::string_view path,
                             std::string_view threat, std::string_view engine, std::string_view source);
void append_history_entry(SecurityFolder& folder, const vd::ipc::HistoryEntry& entry);

// The newest readable entries, newest first, at most 200. Unreadable lines
// (an empty one, a wrong type, a missing key, bytes that are not UTF-8) are
// skipped one by one; a missing file gives none.
std::vector<vd::ipc::HistoryEntry> read_security_history(SecurityFolder& folder);

// One line of the file (line feed removed): the entry, or none.
std::optional<vd::ipc::HistoryEntry> parse_history_line(std::string_view line);
std::string history_line(const vd::ipc::HistoryEntry& entry);

}  // namespace vd::security
