#pragma once
// The data of a found item as it is now on the source, shared by restore and
// preview.

#include "vd/recover/ntfs.hpp"
#include "vd/recover/state.hpp"

namespace vd::recover::detail {

// The record of a found MFT file read again. A record now in use, or one
// whose sequence number moved since the scan (reused by another file, even
// one deleted again), is bad format "ese registro ahora lo usa otro archivo";
// no data stream is bad format "sin datos"; an unreadable one unsupported.
// Its data is then resident bytes or runs.
RecoverResult<FileRecord> current_mft_data(const RecoverScanResult& scan, const MftEntry& entry);

}  // namespace vd::recover::detail
