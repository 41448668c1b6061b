/*
 * Reads the MFT of an NTFS volume in batches of whole records and hands them to a callback from
 * several threads at once. The threads share one BatchRun: each claims the next batch index from
 * an atomic counter, reads into a buffer of its own and calls back, so one worker sees rising
 * offsets while different workers interleave. The calling thread is worker 0 and joins the helpers
 * before the result is taken. An error or a false return from the callback stops further claims,
 * but a batch already claimed still runs to its end.
 */
#include "vd/recover/mft_batches.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace vd::recover {

namespace {

struct FreeBuffer {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeBuffer>;

// Page-aligned: the kernel copies into it at full speed.
Buffer aligned_buffer(std::size_t bytes) {
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 5000 bytes
    // become 8192.
    return Buffer(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)));
}

class BatchRun {
public:
    // The batch count rounds up, so a short tail gets a batch of its own: 10 MiB at 4 MiB a batch
    // gives 3. batch_bytes must not be zero.
    BatchRun(const NtfsVolume& v, const MftBatchFn& fn, std::size_t batch_bytes)
        : v_(v), fn_(fn), batch_bytes_(batch_bytes),
          batches_((v.mft_data_size + batch_bytes - 1) / batch_bytes) {}

    // Claims batches until none is left, the caller stops or a read fails.
    void work(unsigned worker) {
        const Buffer buffer = aligned_buffer(batch_bytes_);
        if (!buffer) return fail(RecoverError::io(ENOMEM));
        for (;;) {
            if (stop_.load(std::memory_order_relaxed)) return;
            const std::uint64_t index = next_.fetch_add(1, std::memory_order_relaxed);
            if (index >= batches_) return;
            const std::uint64_t offset = index * batch_bytes_;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(batch_bytes_, v_.mft_data_size - offset));
            const std::span<std::uint8_t> bytes(buffer.get(), n);
            if (auto read = read_nonresident(v_, v_.mft_runs, offset, bytes); !read) return fail(std::move(read).error());
            // A stop asked for by the callback is no error: result() still reports success, so the
            // caller must remember why it stopped.
            if (!fn_(MftBatch{worker, offset / v_.record_size, bytes})) return stop_.store(true);
        }
    }

    RecoverStatus result() {
        // The error is moved out, so this is to be called once, after the workers have ended.
        std::lock_guard lock(mutex_);
        if (error_) return vd::fail(std::move(*error_));
        return {};
    }

private:
    void fail(RecoverError error) {
        std::lock_guard lock(mutex_);
        // Several workers may fail together; the first one to take the lock decides what is
        // reported.
        if (!error_) error_ = std::move(error);
        stop_.store(true);
    }

    const NtfsVolume& v_;
    const MftBatchFn& fn_;
    const std::size_t batch_bytes_;
    const std::uint64_t batches_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<RecoverError> error_;
};

}  // namespace

// hardware_concurrency() may return 0 when unknown, which the clamp turns into 1; 6 threads give 3
// workers and 16 give 4.
unsigned mft_scan_workers() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

RecoverStatus for_each_mft_batch(const NtfsVolume& v, const MftBatchFn& on_batch, MftReadOptions options) {
    if (v.record_size == 0 || v.mft_data_size == 0) return {};
    // Whole records per batch, at least one.
    const std::size_t batch_bytes = std::max<std::size_t>(options.batch_bytes / v.record_size, 1) * v.record_size;
    BatchRun run(v, on_batch, batch_bytes);
    std::vector<std::thread> helpers;
    // If a thread cannot be started the scan goes on with fewer, since batches are claimed and not
    // dealt out beforehand.
    for (unsigned w = 1; w < options.workers; ++w) {
        try {
            helpers.emplace_back([&run, w] { run.work(w); });
        } catch (const std::system_error&) {
            break;
        }
    }
    run.work(0);
    for (std::thread& t : helpers) t.join();
    return run.result();
}

}  // namespace vd::recover
