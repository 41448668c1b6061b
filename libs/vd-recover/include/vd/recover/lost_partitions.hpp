#pragma once
// The search for NTFS file systems anywhere on a disk or image, also where
// the partition table no longer lists them. Every 512-byte sector is tested
// for an NTFS boot sector; each candidate is checked by opening the file
// system it describes, at its own offset or, as a backup boot sector (the
// copy in a volume's last sector), at the start it implies. The finds are
// merged with the partitions the table lists. Nothing is written.
//
// Cost: one sequential pass over the whole source in 4 MiB reads into one
// buffer, then one volume opening per candidate (its boot sector area and
// first MFT records). Blocking: run it on a thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/ipc/recover_records.hpp"
#include "vd/recover/dev.hpp"

namespace vd::recover {

inline constexpr std::string_view partition_search_progress_text = "Buscando particiones NTFS";
inline constexpr std::string_view partition_search_note =
    "Veldrin no modifica la tabla de particiones: las particiones halladas se exploran y se recuperan sus archivos.";

// A disk full of copies of one boot sector must not hold the search for
// hours nor fill memory: candidates past this many are not kept.
inline constexpr std::size_t max_boot_candidates = 65'536;

// The sector test: "NTFS    " at 3, 55 AA at 510, a power-of-two sector size
// from 512 to 4,096, a valid sectors-per-cluster byte, a non-zero sector
// count and a FILE record size that is a power of two from 512 to 65,536.
bool is_ntfs_boot_candidate(std::span<const std::uint8_t> sector);

struct PartitionSearch {
    std::vector<ipc::PartitionDto> partitions;  // by offset
    std::vector<std::string> notes;
};

using SearchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The whole source from byte 0 (a Source's offset and size are not used).
// Errors: the io error of a read, cancelled when the flag is seen set before
// a read or before a candidate is opened.
RecoverResult<PartitionSearch> search_partitions(const SharedSource& source, const std::atomic<bool>& cancel,
                                                 const SearchProgress& progress);

}  // namespace vd::recover
