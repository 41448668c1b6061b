#include "scan_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "vd/base/cores.hpp"

namespace vd::security {
namespace {

// A worker whose buffer grew past this for one file starts afresh after it,
// so the buffers kept between files stay small.
constexpr std::uint64_t kept_per_worker = 4ull << 20;
constexpr unsigned max_workers = 16;
// Files queued for a worker each hold a folder descriptor: a few dozen keep
// every worker fed without crowding the process's descriptor table.
constexpr std::size_t max_queued = 64;

// The bytes a file's scan holds while it is read: nothing when it is left out.
std::uint64_t reading_cost(const PoolFile& f) {
    return scan_wants(f.name, f.size, f.filter) ? std::min(f.size, scan_size_limit) : 0;
}

}  // namespace

unsigned ScanPool::default_workers() {
    return static_cast<unsigned>(std::clamp<std::size_t>(vd::usable_cores(), 1, max_workers));
}

ScanPool::ScanPool(const ScanEngine& engine, const std::atomic<bool>* cancel, unsigned workers,
                   std::uint64_t budget_bytes)
    : engine_(engine), cancel_(cancel), budget_(budget_bytes) {
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer workers; with none, submit scans on the caller's thread
        }
    }
}

ScanPool::~ScanPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ScanPool::submit(PoolFile file) {
    const std::uint64_t cost = reading_cost(file);
    if (threads_.empty()) {
        FileScanner scanner(engine_, cancel_);
        Answer done{true, {std::move(file.tag), file.size, scanner.scan_at(file.dir.get(), file.name.c_str(), file.size, file.filter)}};
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(done));
        ++next_ticket_;
        return;
    }
    std::unique_lock lock(mutex_);
    wait_walk(lock, [&] { return (reading_ == 0 || reading_ + cost <= budget_) && queue_.size() < max_queued; });
    reading_ += cost;
    answers_.push_back({false, {std::move(file.tag), file.size, {}}});
    queue_.emplace_back(next_ticket_++, std::move(file));
    lock.unlock();
    work_ready_.notify_one();
}

std::optional<PoolAnswer> ScanPool::next(bool wait) {
    std::unique_lock lock(mutex_);
    if (answers_.empty()) return std::nullopt;
    if (wait) wait_walk(lock, [&] { return answers_.front().ready; });
    if (!answers_.front().ready) return std::nullopt;
    PoolAnswer out = std::move(answers_.front().answer);
    answers_.pop_front();
    ++first_;
    return out;
}

template <class Ready>
void ScanPool::wait_walk(std::unique_lock<std::mutex>& lock, Ready ready) {
    walk_waiting_ = true;
    walk_ready_.wait(lock, ready);
    walk_waiting_ = false;
}

std::size_t ScanPool::pending() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

void ScanPool::work() {
    ::pthread_setname_np(::pthread_self(), "veldrin-scan-io");
    std::optional<FileScanner> scanner;
    for (;;) {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto [ticket, file] = std::move(queue_.front());
        queue_.pop_front();
        const bool room = walk_waiting_;
        lock.unlock();
        if (room) walk_ready_.notify_one();

        const std::uint64_t cost = reading_cost(file);
        if (!scanner) scanner.emplace(engine_, cancel_);
        ScanOutcome outcome = scanner->scan_at(file.dir.get(), file.name.c_str(), file.size, file.filter);
        file.dir.reset();
        if (cost > kept_per_worker) scanner.reset();

        lock.lock();
        Answer& slot = answers_[static_cast<std::size_t>(ticket - first_)];
        slot.answer.outcome = std::move(outcome);
        slot.ready = true;
        reading_ -= cost;
        const bool wake = walk_waiting_;
        lock.unlock();
        if (wake) walk_ready_.notify_one();
    }
}

}  // namespace vd::security
