#pragma once
// NTFS read directly from a source, without the system's driver: the boot
// sector and its geometry, FILE records with their update-sequence fixups,
// the attributes recovery needs, runlists, data held in runs and the volume
// cluster bitmap.
//
// Everything here is outside input: every field is bounds-checked before it
// is read, every product and sum is checked, a damaged attribute ends a walk
// with what was found, and nothing loops or allocates beyond the limits
// given below (a runlist of 1,000,000 runs, a bitmap of 512 MiB).
//
// Errors (RecoverError): bad format "lectura incompleta en {offset}", "no hay
// un sistema NTFS válido en esta posición", "MFT fuera de rango", "el registro
// de la MFT está dañado", "registro $MFT inválido", "la MFT no tiene datos no
// residentes", "registro {n} dañado", "bitmap demasiado grande", "sin bitmap";
// unsupported "MFT: {reason}"; not found "registro {n}"; io from the device.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vd/recover/dev.hpp"
#include "vd/recover/error.hpp"

namespace vd::recover {

inline constexpr std::size_t boot_sector_size = 512;
inline constexpr std::size_t max_runlist_runs = 1'000'000;
inline constexpr std::uint64_t max_bitmap_bytes = 512ull * 1024 * 1024;

// What the boot sector says about the volume.
struct NtfsGeometry {
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t sectors_per_cluster = 0;
    std::uint64_t cluster_size = 0;
    std::uint64_t record_size = 0;
    std::uint64_t total_sectors = 0;
    std::uint64_t mft_cluster = 0;
    friend bool operator==(const NtfsGeometry&, const NtfsGeometry&) = default;
};

// The boot-sector test; the geometry when it passes. Fewer than 512 bytes fail.
std::optional<NtfsGeometry> check_ntfs_boot_sector(std::span<const std::uint8_t> sector);

struct DataRun {
    bool sparse = false;
    std::int64_t first_cluster = 0;  // real runs only; never negative
    std::uint64_t length = 0;        // clusters
    static DataRun real(std::int64_t cluster, std::uint64_t length) { return {false, cluster, length}; }
    static DataRun hole(std::uint64_t length) { return {true, 0, length}; }
    friend bool operator==(const DataRun&, const DataRun&) = default;
};

enum class RunlistError : std::uint8_t { corrupt, out_of_range, negative_cluster, too_many_fragments };
vd::Result<std::vector<DataRun>, RunlistError> decode_runlist(std::span<const std::uint8_t> bytes);
// The same into `runs` (cleared first), keeping its capacity.
std::optional<RunlistError> decode_runlist_into(std::span<const std::uint8_t> bytes, std::vector<DataRun>& runs);

// The unnamed data stream of a record.
struct NoData {
    friend bool operator==(const NoData&, const NoData&) = default;
};
struct ResidentData {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ResidentData&, const ResidentData&) = default;
};
struct RunData {
    std::vector<DataRun> runs;
    friend bool operator==(const RunData&, const RunData&) = default;
};
struct UnreadableData {
    std::string reason;  // "cifrado con EFS", "comprimido por NTFS", …
    friend bool operator==(const UnreadableData&, const UnreadableData&) = default;
};
using RecordData = std::variant<NoData, ResidentData, RunData, UnreadableData>;

struct FileRecord {
    std::uint64_t record_number = 0;
    bool in_use = false;
    bool directory = false;
    std::uint16_t sequence = 0;
    std::string name;  // the best-ranked $FILE_NAME; empty when none
    std::uint64_t parent_record = 0;
    std::uint16_t parent_sequence = 0;
    std::optional<std::int64_t> mtime;  // Unix seconds, 1970 to 2100
    RecordData data;
    std::uint64_t data_size = 0;
    friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// Checks the record and applies the update-sequence fixup in place (512-byte
// strides); a failure may leave earlier strides patched.
bool apply_record_fixup(std::span<std::uint8_t> record);

// Walks a fixed-up FILE record; nothing for a buffer that is not a base FILE
// record (too short, wrong magic, an extension record).
std::optional<FileRecord> walk_record_attributes(std::uint64_t record_number, std::span<const std::uint8_t> record);
// The same into `out`, reusing its name and data buffers: a scan walking
// every record of an MFT allocates nothing per record once they have grown.
// False when the buffer is refused (`out` is then unspecified).
bool walk_record_attributes_into(std::uint64_t record_number, std::span<const std::uint8_t> record, FileRecord& out);

// UTF-16LE to UTF-8, unpaired surrogates as U+FFFD, a trailing odd byte ignored.
std::string decode_utf16_name(std::span<const std::uint8_t> bytes);
void decode_utf16_name_into(std::span<const std::uint8_t> bytes, std::string& out);

struct NtfsVolume {
    std::vector<DataRun> mft_runs;
    std::optional<std::vector<std::uint8_t>> bitmap;  // bit i set: cluster i in use
    SharedSource source;
    std::uint64_t start = 0;  // byte offset of the volume on the source
    std::uint64_t bytes_per_sector = 0;
    std::uint64_t cluster_size = 0;
    std::uint64_t cluster_count = 0;
    std::uint64_t record_size = 0;
    std::uint64_t mft_data_size = 0;
};
// Immutable once opened; shared by the scan, its result and restore/preview jobs.
using SharedVolume = std::shared_ptr<const NtfsVolume>;

// The bytes of the volume: its clusters, saturating.
std::uint64_t volume_bytes(const NtfsVolume& volume);

// How much of a stream whose record claims `data_size` bytes its runs can
// hold on this volume: no more than the runs' clusters (holes included) and
// no more than the volume itself. A size read from a record is bounded by
// this before anything is read or written for it.
std::uint64_t stream_bytes_held(const NtfsVolume& volume, std::span<const DataRun> runs, std::uint64_t data_size);

// Opens the file system whose first sector lies at `start`; a given boot
// sector (512 bytes) is used instead of reading the one at `start`. Reads the
// bitmap too; a volume whose bitmap cannot be read opens without one. The
// MFT's size is what its runs hold on the volume (stream_bytes_held), not
// what its record claims.
RecoverResult<SharedVolume> open_ntfs_volume(SharedSource source, std::uint64_t start,
                                            std::optional<std::span<const std::uint8_t>> boot_sector = {});

// Record n: read, fixed up and walked. Records beyond the MFT's data (with an
// allowance of 16 records) are not found.
RecoverResult<FileRecord> read_mft_record(const NtfsVolume& volume, std::uint64_t record_number);

// `dest.size()` bytes of a data stream from `offset`; holes, the part past the
// runs and bytes the device did not deliver read as zeros.
RecoverStatus read_nonresident(const NtfsVolume& volume, std::span<const DataRun> runs, std::uint64_t offset,
                               std::span<std::uint8_t> dest);

// The data of $Bitmap (record 6).
RecoverResult<std::vector<std::uint8_t>> load_volume_bitmap(const NtfsVolume& volume);

}  // namespace vd::recover
