#pragma once
// The Recycle Bin of a mapped drive: the pairs of "$I" information files and
// "$R" data entries in the per-user folders of X:\$Recycle.Bin, listed newest
// first and copied out to a destination folder. The Recycle Bin itself is
// never changed.
//
// Threat: the service runs as root and the bin and the destination are
// folders that users can write. Every step is descriptor-relative and never
// follows a link (a folder swapped for a link fails the open); copies are
// created O_EXCL|O_NOFOLLOW inside the open destination folder, so nothing
// existing is ever overwritten. A copy that fails is removed, and a folder
// nested deeper than the copy goes is reported failed, never as restored.
//
// Blocking (reads whole folders and files): run both as jobs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/ipc/recover_records.hpp"
#include "vd/platform/paths.hpp"

namespace vd::recover {

struct RecycleInfo {
    std::uint64_t size = 0;
    std::optional<std::int64_t> deleted;  // seconds since 1970, none outside 1970 to 2100 or when 0
    std::string original_path;
    friend bool operator==(const RecycleInfo&, const RecycleInfo&) = default;
};

// An information file of version 1 or 2; none for anything else.
std::optional<RecycleInfo> parse_recycle_info(std::span<const std::uint8_t> bytes);

// The drive letter of a Recycle Bin call: exactly one ASCII letter, returned
// upper-cased. Error `bad_request` "unidad no válida".
vd::Result<char> parse_volume_letter(std::string_view volume);

// Every item whose information file is usable and whose data entry still
// exists, newest deletion first, undated items last (stable). An unmapped
// drive or a missing bin gives an empty list. Error: parse_volume_letter's.
vd::Result<std::vector<ipc::BinItemDto>> list_recycle_bin(const platform::DriveMap& drives, std::string_view volume);

// Copies the items named by `ids` ("{owner}/{suffix}" as listed) into the
// folder `dest`, under unique names. Errors: `bad_request` for the letter or
// for no ids (or more than 100,000), `bad_destination` for the folder;
// each item that cannot be copied is listed in `failed` with its reason.
vd::Result<ipc::RestoreSummary> restore_from_recycle_bin(const platform::DriveMap& drives, std::string_view volume,
                                                         const std::vector<std::string>& ids, std::string_view dest);

// Folder levels below a restored folder that are copied.
inline constexpr unsigned bin_copy_depth_limit = 40;

}  // namespace vd::recover
