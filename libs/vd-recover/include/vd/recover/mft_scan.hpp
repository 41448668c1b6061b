#pragma once
// The deleted-file scan of the MFT (mode `deleted`): every FILE record in
// 4 MiB batches through one reused buffer, deleted file records that still
// describe data kept as candidates (at most 500,000), each graded by how
// much of its data lies on clusters the volume marks free, its folder path
// rebuilt from the directory records still in the table, then sorted.
//
// scan_deleted_files is declared with the other steps in scan_job.hpp; the
// pieces below are its rules, exposed for their tests.
//
// Cost: one pass over the MFT; memory for the directory map (one entry per
// named directory record) and the candidates.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vd/recover/ntfs.hpp"
#include "vd/recover/scan_job.hpp"
#include "vd/recover/state.hpp"

namespace vd::recover {

inline constexpr std::size_t max_deleted_candidates = 500'000;
inline constexpr std::uint64_t root_folder_record = 5;
inline constexpr std::uint64_t first_user_record = 24;
inline constexpr std::size_t max_path_folders = 64;

inline constexpr std::string_view not_ntfs_text =
    "Esta unidad no es NTFS. Para FAT/exFAT usa el análisis profundo, que busca por firmas de archivo.";
inline constexpr std::string_view unknown_folder_text = "[carpeta desconocida]";
inline constexpr std::string_view overflow_note =
    "Hay más archivos borrados de los que se muestran (límite de resultados).";

// "imagen", "documento", "vídeo", "audio", "archivo comprimido" or "otro",
// by the ASCII-lower-cased text after the last ".".
std::string_view category_for_name(std::string_view name);

// Health first (good, partial, lost, unsupported), then the path in Unicode
// lower case, byte by byte.
bool compare_recover_items(const MftEntry& a, const MftEntry& b);

struct Grade {
    RecoverHealth health = RecoverHealth::good;
    std::uint8_t intact_pct = 100;
    std::optional<std::string> note;
    friend bool operator==(const Grade&, const Grade&) = default;
};
// The grade of a record's data against the volume bitmap (none: it could
// not be read) and the volume's cluster count.
Grade grade_data(const RecordData& data, const std::optional<std::vector<std::uint8_t>>& bitmap,
                 std::uint64_t cluster_count);

struct DirectoryEntry {
    std::string name;
    std::uint64_t parent_record = 0;
    std::uint16_t parent_sequence = 0;
    std::uint16_t sequence = 0;
    bool in_use = false;
};
using DirectoryMap = std::unordered_map<std::uint64_t, DirectoryEntry>;

// "Fotos\2023\a.jpg", "a.jpg" in the root folder, "[carpeta desconocida]\a.jpg"
// when a folder on the way is gone or was reused; at most 64 folders.
std::string rebuild_path(const DirectoryMap& directories, std::string_view name, std::uint64_t parent_record,
                         std::uint16_t parent_sequence);

// The whole scan over an opened volume, for a job or a benchmark. Progress
// goes to `state` when given; `cancel` is looked at before every batch. The
// first `max_candidates` qualifying records in MFT order are kept.
ScanStepResult scan_volume_for_deleted(const SharedVolume& volume, const std::atomic<bool>& cancel,
                                       RecoveryState* state, std::size_t max_candidates = max_deleted_candidates);

}  // namespace vd::recover
