#pragma once
// The MFT's data in batches of whole records, read and handed over by up to
// `workers` threads at once: on a warm cache the work on each record costs
// as much as the copy out of the cache, so sharing both between a few cores
// reads the MFT faster than one sequential reader can.
//
// Cost: `workers - 1` threads and one buffer of `batch_bytes` per worker, for
// the whole read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "vd/recover/error.hpp"
#include "vd/recover/ntfs.hpp"

namespace vd::recover {

struct MftBatch {
    unsigned worker = 0;             // 0 .. workers-1: the caller's per-worker state, no lock needed
    std::uint64_t first_record = 0;  // number of the batch's first record
    std::span<std::uint8_t> bytes;   // as read, not fixed up; the caller's until it returns
};
// False stops the read: batches already being worked on still end.
using MftBatchFn = std::function<bool(const MftBatch&)>;

struct MftReadOptions {
    std::size_t batch_bytes = std::size_t{4} << 20;
    unsigned workers = 1;  // 1: every batch on the calling thread, in order
};

// The workers a whole-MFT scan uses: half the cores, 1 to 4 (a few share the
// copy and the parse; more only compete for memory and the disk).
unsigned mft_scan_workers();

// Every batch once, or a read error (the first one met; other batches may
// have been handed over). With several workers batches come in no
// particular order. A batch is a whole number of records but for the last,
// which ends with the MFT's data. Stopping early is no error; a worker thread
// that cannot start leaves its share to the others.
RecoverStatus for_each_mft_batch(const NtfsVolume& volume, const MftBatchFn& on_batch, MftReadOptions options = {});

}  // namespace vd::recover
