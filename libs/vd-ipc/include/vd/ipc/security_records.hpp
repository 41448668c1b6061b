/*
 * Holds what the service reports about malware protection: engine and scan state, detections,
 * quarantine contents, exclusions, past events and update results. SecurityStatus is the widest
 * record, since it embeds the whole ScanProgress by value and adds the engines and the real-time
 * events. Detection is shared by the scan's list and the real-time list, so a new field there
 * shows up in both. SecurityReply carries one payload at a time, and its nested structs give bare
 * lists a type of their own.
 */
#pragma once
// Payload of the reply security: SecurityReply and its records.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vd/ipc/calls.hpp"  // ScanKind

namespace vd::ipc {

// `failed` here concerns a whole scan; the value of the same name in DetectionState concerns a
// single detection. Scoped enums keep the two from being mixed up.
enum class ScanState : std::uint8_t { idle, running, finished, cancelled, failed };
// What became of a detection: only found, moved to quarantine, or quarantining failed.
enum class DetectionState : std::uint8_t { detected, quarantined, failed };

struct EngineInfo {
    std::string id;
    std::string name;
    bool available = false;
    std::string detail;
    friend bool operator==(const EngineInfo&, const EngineInfo&) = default;
};

struct Detection {
    std::string id;
    std::string path;
    std::string threat;
    std::string engine;
    // Absent when there is no hash to report, so test for presence before comparing or showing it.
    std::optional<std::string> sha256;  // lowercase hex
    std::uint64_t size = 0;
    std::uint64_t detected_at = 0;
    DetectionState state = DetectionState::detected;
    friend bool operator==(const Detection&, const Detection&) = default;
};

// The default is an idle scan with no kind, no times and no detections. Start and finish are
// optional so that a missing time cannot be read as time 0.
struct ScanProgress {
    ScanState state = ScanState::idle;
    std::optional<ScanKind> kind;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> finished_at;
    std::uint64_t files_scanned = 0;
    std::uint64_t bytes_scanned = 0;
    std::string stage;
    std::optional<std::string> current;
    std::vector<Detection> detections;
    std::optional<std::string> message;
    friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

struct SecurityStatus {
    std::vector<EngineInfo> engines;
    bool realtime_enabled = false;
    std::optional<std::uint64_t> pack_version;
    std::uint32_t rules_loaded = 0;
    std::uint32_t hashes_loaded = 0;
    std::uint32_t quarantined = 0;
    ScanProgress progress;
    // Kept apart from `progress.detections`, so a reader who wants both kinds of detection must go
    // through both lists.
    std::vector<Detection> realtime_events;
    friend bool operator==(const SecurityStatus&, const SecurityStatus&) = default;
};

// All flags start as false, so a record filled in only partly describes a path that does not exist
// and cannot be read. The two problem texts are separately optional; the type does not tie one to
// the other.
struct PathInfo {
    std::string path;
    bool exists = false;
    bool is_dir = false;
    bool is_file = false;
    bool readable = false;
    std::optional<std::string> problem;
    std::optional<std::string> problem_kind;
    friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

struct QuarantineFailure {
    std::string id;
    std::string reason;
    friend bool operator==(const QuarantineFailure&, const QuarantineFailure&) = default;
};

// One request can end with entries in both lists, so an empty `done` or a filled `failed` alone
// does not tell the whole outcome.
struct QuarantineResult {
    std::vector<std::string> done;
    std::vector<QuarantineFailure> failed;
    friend bool operator==(const QuarantineResult&, const QuarantineResult&) = default;
};

struct QuarantineItem {
    std::string id;
    std::string original_path;
    std::string threat;
    std::string engine;
    std::uint64_t size = 0;
    std::uint64_t quarantined_at = 0;
    friend bool operator==(const QuarantineItem&, const QuarantineItem&) = default;
};

// One event of the security event history.
struct HistoryEntry {
    std::uint64_t at = 0;
    std::string action;
    std::string path;
    std::string threat;
    std::string engine;
    std::string source;
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// `updated` and `version` are independent members: a version may be present while `updated` is
// false, so read the flag to learn whether anything changed.
struct UpdateResult {
    bool updated = false;
    std::optional<std::uint64_t> version;
    std::string message;
    friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

// Tag "kind": status (SecurityStatus), path_info (PathInfo), quarantined
// (QuarantineResult), quarantine_list, exclusions, history, updated
// (UpdateResult), done.
struct SecurityReply {
    struct QuarantineList {
        std::vector<QuarantineItem> items;
        friend bool operator==(const QuarantineList&, const QuarantineList&) = default;
    };
    // Wrapping the strings in a struct makes this a distinct alternative that can gain fields
    // later without changing the variant's shape.
    struct Exclusions {
        std::vector<std::string> paths;
        friend bool operator==(const Exclusions&, const Exclusions&) = default;
    };
    struct History {
        std::vector<HistoryEntry> entries;
        friend bool operator==(const History&, const History&) = default;
    };
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };
    // SecurityStatus is what a default-built reply holds. An action without data to return must
    // set Done explicitly.
    std::variant<SecurityStatus, PathInfo, QuarantineResult, QuarantineList, Exclusions, History,
                 UpdateResult, Done>
        value;
    friend bool operator==(const SecurityReply&, const SecurityReply&) = default;
};

}  // namespace vd::ipc
