#pragma once
// Files scanned on a few threads beside the walk that found them, each
// answer handed back in the order its file was handed in, so the walk keeps
// its own thread, order, counting and progress while reading, hashing and
// matching run on several cores.
//
// The walk hands over a file as it found it: its own descriptor of the
// folder (never a path to parse again), the name in that folder and the size
// it saw. The answer is FileScanner's, as if the walk had scanned it itself.
//
// Cost: `workers` threads for the pool's life. Memory: each worker's read
// buffer (given back after a large file), and the files being read, which
// the byte budget bounds; one file larger than the budget is read alone.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vd/base/unique_fd.hpp"
#include "vd/security/scan.hpp"

namespace vd::security {

struct PoolFile {
    vd::unique_fd dir;  // the folder holding the file: the pool's own descriptor
    std::string name;   // in that folder
    std::uint64_t size = 0;
    bool filter = false;
    std::string tag;  // handed back with the answer (the walk's path)
};

struct PoolAnswer {
    std::string tag;
    std::uint64_t size = 0;
    ScanOutcome outcome;
};

class ScanPool {
public:
    // `cancel` makes files in flight end early as FileScanner's do; both it
    // and `engine` must outlive the pool.
    ScanPool(const ScanEngine& engine, const std::atomic<bool>* cancel, unsigned workers,
             std::uint64_t budget_bytes = default_budget);
    // Files not yet scanned are dropped; the workers are joined.
    ~ScanPool();
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    // Waits while the files being read hold the budget or the queue is full
    // (each queued file holds a descriptor), then queues `file`.
    // submit() and next() are called from one thread.
    void submit(PoolFile file);
    // The answer to the oldest file not yet answered: once it is ready when
    // `wait`, else only if it already is. None when nothing is pending.
    std::optional<PoolAnswer> next(bool wait);
    // Files handed in and not yet answered through next().
    std::size_t pending() const;

    // Workers for this process: its cores, at most sixteen (YARA's scanners
    // share a table of 32 thread slots with real-time protection).
    static unsigned default_workers();
    static constexpr std::uint64_t default_budget = 32ull << 20;

private:
    struct Answer {
        bool ready = false;
        PoolAnswer answer;
    };
    void work();
    template <class Ready>
    void wait_walk(std::unique_lock<std::mutex>& lock, Ready ready);

    const ScanEngine& engine_;
    const std::atomic<bool>* cancel_;
    const std::uint64_t budget_;

    mutable std::mutex mutex_;  // guards everything below but the threads
    // Workers wait for files; the one thread that submits and takes answers
    // waits for an answer or for room in the budget. Each is woken alone, so
    // a busy machine is not flooded with wake-ups.
    std::condition_variable work_ready_;
    std::condition_variable walk_ready_;
    bool walk_waiting_ = false;
    std::deque<std::pair<std::uint64_t, PoolFile>> queue_;  // ticket, file: not yet taken by a worker
    std::deque<Answer> answers_;                            // from ticket first_ on
    std::uint64_t first_ = 0;                               // ticket of answers_.front()
    std::uint64_t next_ticket_ = 0;
    std::uint64_t reading_ = 0;  // bytes of the files queued or being read
    bool stopping_ = false;

    std::vector<std::thread> threads_;
};

}  // namespace vd::security
