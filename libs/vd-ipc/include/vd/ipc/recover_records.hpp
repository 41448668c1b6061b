/*
 * Holds the data the service returns for file recovery: what can be searched, what a scan found,
 * how a running job stands and what a restore achieved. The types are plain values without
 * behaviour beyond comparison, and RecoverReply wraps exactly one of them at a time.
 * RestoreSummary can travel in two ways, as a reply of its own or inside RecoverStatus, so a
 * change to it reaches both. Equality compares each member, and two lists are equal only with the
 * same items in the same order.
 */
#pragma once
// Payload of the reply recover: RecoverReply and its records.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vd/ipc/calls.hpp"  // RecoverMode

namespace vd::ipc {

// `idle` comes first and is also the starting value of RecoverStatus::phase, so a fresh status
// reports no work.
enum class RecoverPhase : std::uint8_t { idle, scanning, restoring, done, cancelled, failed };

struct VolumeDto {
    std::string letter;
    std::string label;
    std::string fs;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::string kind;
    friend bool operator==(const VolumeDto&, const VolumeDto&) = default;
};

struct DiskDto {
    std::uint32_t number = 0;
    std::uint64_t size = 0;
    friend bool operator==(const DiskDto&, const DiskDto&) = default;
};

// One item of the Recycle Bin.
struct BinItemDto {
    std::string id;
    std::string name;
    std::string original_path;
    std::uint64_t size = 0;
    // Absent differs from 0, which is a real time, the start of 1970.
    std::optional<std::int64_t> deleted;  // signed: times before 1970 are negative
    bool is_dir = false;
    friend bool operator==(const BinItemDto&, const BinItemDto&) = default;
};

struct RestoredFile {
    std::string id;
    std::string path;
    std::uint64_t size = 0;
    friend bool operator==(const RestoredFile&, const RestoredFile&) = default;
};

struct RestoreFailure {
    std::string id;
    std::string reason;
    friend bool operator==(const RestoreFailure&, const RestoreFailure&) = default;
};

// Successes and failures are separate lists, so a partly failed restore is still one summary, with
// the reason kept beside the id of each failed item.
struct RestoreSummary {
    std::string dest;
    std::vector<RestoredFile> files;
    std::vector<RestoreFailure> failed;
    std::uint64_t bytes = 0;
    friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;
};

// A default-built status is idle, has no mode and no restore summary, and all its counters are 0.
// Code that divides `done` by `total` must therefore handle a total of 0.
struct RecoverStatus {
    RecoverPhase phase = RecoverPhase::idle;
    std::optional<RecoverMode> mode;
    std::string source_label;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint32_t found = 0;
    std::string message;
    // Empty means there is no summary to show, which differs from a summary whose lists are both
    // empty.
    std::optional<RestoreSummary> restore;
    std::vector<std::string> notes;
    friend bool operator==(const RecoverStatus&, const RecoverStatus&) = default;
};

// One file found by a scan.
struct RecoverItem {
    std::string id;
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime;
    std::string health;
    std::uint8_t intact_pct = 0;
    std::string category;
    std::optional<std::string> note;
    friend bool operator==(const RecoverItem&, const RecoverItem&) = default;
};

struct PartitionDto {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string fs;
    bool in_table = false;
    bool from_backup = false;
    std::string name;
    friend bool operator==(const PartitionDto&, const PartitionDto&) = default;
};

struct PreviewDto {
    std::string format;
    std::string data;
    std::string note;
    friend bool operator==(const PreviewDto&, const PreviewDto&) = default;
};

// Tag "kind": volumes, disks, bin, restored (RestoreSummary), status
// (RecoverStatus), results, partitions, preview (PreviewDto), done.
struct RecoverReply {
    struct Volumes {
        std::vector<VolumeDto> items;
        friend bool operator==(const Volumes&, const Volumes&) = default;
    };
    struct Disks {
        std::vector<DiskDto> items;
        friend bool operator==(const Disks&, const Disks&) = default;
    };
    struct Bin {
        std::vector<BinItemDto> items;
        friend bool operator==(const Bin&, const Bin&) = default;
    };
    // With 120 matches and a page of 50, `total` is 120 while `items` holds 50; do not derive one
    // from the other.
    struct Results {
        std::uint32_t total = 0;  // results matching the query; items is one page
        std::vector<RecoverItem> items;
        friend bool operator==(const Results&, const Results&) = default;
    };
    struct Partitions {
        std::vector<PartitionDto> items;
        friend bool operator==(const Partitions&, const Partitions&) = default;
    };
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };
    // Volumes is the first alternative, so a default-built RecoverReply holds an empty volume
    // list, not Done. Replies holding different alternatives are unequal even when both are empty.
    std::variant<Volumes, Disks, Bin, RestoreSummary, RecoverStatus, Results, Partitions,
                 PreviewDto, Done>
        value;
    friend bool operator==(const RecoverReply&, const RecoverReply&) = default;
};

}  // namespace vd::ipc
