#pragma once
// Partition tables (MBR with its extended chain, GPT with 512- or 4,096-byte
// sectors), the name of the file system at a partition's start, and opening
// the NTFS volume a scan works on, through the backup boot sector when asked.
//
// The table costs a few small reads: the MBR, one read per logical partition
// of an extended chain (at most 128), the GPT header at one or two places and
// its entry array (at most 256 × 1,024 bytes), and one 512-byte read per
// listed partition for the probe. Invalid GPT structures are ignored, never
// errors; entries reaching past the source are dropped.

#include <cstdint>
#include <string>
#include <vector>

#include "vd/ipc/calls.hpp"
#include "vd/ipc/recover_records.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/ntfs.hpp"

namespace vd::recover {

inline constexpr std::size_t max_logical_partitions = 128;

// MBR entries in slot order (an extended entry replaced by its logical
// partitions, named from "Partición 5" on), then GPT entries in table order.
// Errors: the io error of the first sector, bad format "lectura incompleta en 0".
RecoverResult<std::vector<ipc::PartitionDto>> read_partition_table(const SourceDevice& source);

// "NTFS", "exFAT", "FAT32", "FAT16", "desconocido", or "—" when the sector
// cannot be read.
std::string probe_filesystem(const SourceDevice& source, std::uint64_t offset);

// By offset, ascending, stable.
void sort_partitions(std::vector<ipc::PartitionDto>& partitions);

// The NTFS volume at the source's `offset`; with `from_backup` its boot sector
// is taken from the last sector of [offset, offset + size) when one passes the
// test there (sector sizes 512 to 4,096), otherwise from its first sector.
RecoverResult<SharedVolume> find_backup_boot_sector(SharedSource source, const ipc::Source& where);

}  // namespace vd::recover
