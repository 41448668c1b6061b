#pragma once
// The seven cleaning categories: the catalogue, the pattern language that names
// their folders, and the walks that measure (scan) or empty (run) them.

#include "vd/base/result.hpp"
#include "vd/ipc/clean_records.hpp"
#include "vd/platform/installation.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::clean {

enum class CleanRoot : std::uint8_t {
    UserProfiles,     // every real folder directly inside the users folder
    WindowsFolder,    // the Windows folder
    FixedDriveRoots,  // the root of every fixed drive
};

struct CleanPathSpec {
    std::string_view pattern;  // components separated by "/", "*" matches any run
    CleanRoot root;
    bool files_only;  // the last component names files, not folders
};

struct CleanCategoryDef {
    std::string_view id;
    std::string_view label;
    std::string_view description;
    std::span<const CleanPathSpec> patterns;
    std::span<const std::string_view> keep_names;  // spared directly inside a matched folder
    std::uint64_t min_age;                          // seconds; 0: no age rule
    bool is_deep;
};

enum class CleanMode : std::uint8_t { Scan, Run };

struct CleanTotals {
    std::vector<std::string> examples;   // at most 5, scan mode only
    std::vector<std::string> locations;  // at most 12
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped_recent = 0;
    std::uint64_t locked = 0;
    std::uint64_t failed = 0;
    bool stopped = false;  // the stop came before the walk was done: the rest is untouched
    friend bool operator==(const CleanTotals&, const CleanTotals&) = default;
};

// The catalogue, in its fixed order.
std::span<const CleanCategoryDef> clean_categories();
// Exact, case-sensitive lookup; null when there is no such row.
const CleanCategoryDef* clean_category_by_id(std::string_view id);

// "*" wildcard match of one name against one pattern component, characters
// compared as vd::same_windows_name compares them (invalid UTF-8 as U+FFFD).
bool name_matches(std::string_view component, std::string_view name);

// The service's stop as the walks see it: read before every entry, so a walk
// ends between two files, never inside one. Null: nothing stops the walk.
using StopFlag = const std::atomic<bool>*;

// Expands every pattern of the row and walks what it matches. Never fails:
// problems are counted, and a stop is told by `stopped`.
CleanTotals walk_clean_category(const platform::Installation& installation, const CleanCategoryDef& row, CleanMode mode,
                                StopFlag stop = nullptr);

// An unknown id fails with clean_failed, "categoría desconocida: {id}"; a
// stopped walk with cancelled, "Análisis detenido al cerrarse el servicio".
Result<ipc::CleanCategory> scan_clean_category(const platform::Installation& installation, std::string_view id,
                                               StopFlag stop = nullptr);
// Cleans one category and logs "limpieza ejecutada" ("limpieza detenida"
// when the stop cut it short; then it fails as clean_run_task does).
Result<ipc::CleanOutcome> clean_run(const platform::Installation& installation, std::string_view id,
                                    StopFlag stop = nullptr);

// "categoría desconocida: {}"
std::string unknown_category_message(std::string_view id);

// Blocking jobs. The scan and run jobs end at the first unknown id with its
// clean_failed error; the dispatcher passes only known ids. A run that the
// stop cut short fails with cancelled, "Limpieza detenida al cerrarse el
// servicio: {} archivo(s) eliminados, {} bytes liberados", counting every
// category it reached: what was removed stays removed, the rest untouched.
Result<std::vector<ipc::CleanCategory>> clean_scan_task(std::shared_ptr<const platform::Installation> installation,
                                                        std::vector<std::string> ids, StopFlag stop = nullptr);
Result<std::vector<ipc::CleanOutcome>> clean_run_task(std::shared_ptr<const platform::Installation> installation,
                                                      std::vector<std::string> ids, StopFlag stop = nullptr);
// user_temp, win_temp and thumbnails: (files deleted, bytes freed).
Result<std::pair<std::uint64_t, std::uint64_t>> clean_temp_task(
    std::shared_ptr<const platform::Installation> installation, StopFlag stop = nullptr);
// What cleaning user_temp, win_temp and thumbnails would free now (saturating).
std::uint64_t temp_files_bytes(const platform::Installation& installation);

}  // namespace vd::clean
