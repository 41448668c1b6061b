/*
 * Reads the MFT record of a found file again and passes it on only while it still belongs to that
 * file and has readable data.
 */
#include "item_data.hpp"

namespace vd::recover::detail {

RecoverResult<FileRecord> current_mft_data(const RecoverScanResult& scan, const MftEntry& entry) {
    // Without an NTFS volume in the scan there is no MFT to read from.
    if (!scan.volume) return vd::fail(RecoverError::bad_format("sin datos"));
    auto record = VD_TRY(read_mft_record(*scan.volume, entry.record));
    if (record.in_use || record.sequence != entry.sequence)
        return vd::fail(RecoverError::bad_format("ese registro ahora lo usa otro archivo"));
    if (std::holds_alternative<NoData>(record.data)) return vd::fail(RecoverError::bad_format("sin datos"));
    if (auto* unreadable = std::get_if<UnreadableData>(&record.data))
        return vd::fail(RecoverError::unsupported(std::move(unreadable->reason)));
    return record;
}

}  // namespace vd::recover::detail
