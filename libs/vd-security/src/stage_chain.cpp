/*
 * Passes a fixed ring of buffers from a source through a row of stages, with the source on the
 * caller's thread and each stage on its own. Piece k always lives in slot k % slots, and the
 * slot's turn says which step may touch it. Each step loops over take, work and pass; an empty
 * piece ends the chain, and the first error stops it. When a thread cannot be started, run_in_turn
 * does the same work with a single buffer.
 */
#include "stage_chain.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace vd::security::detail {
namespace {

// The lock covers only `turn`. The data and the piece are used without it, which holds because
// just the step whose turn it is touches them.
struct Slot {
    std::unique_ptr<unsigned char[]> data;
    ChainPiece piece;
    std::size_t turn = 0;  // the step whose turn it is: 0 the source, s the stage s - 1
};

class Chain {
public:
    Chain(std::vector<Slot>& slots, std::size_t steps) : slots_(slots), steps_(steps) {}

    // The k-th piece for `step`, once the step before has passed it; none when the chain stops.
    Slot* take(std::size_t step, std::size_t k) {
        // With 3 slots and 2 stages, piece 4 is in slot 1, whose turn runs 0, 1, 2 and back to 0.
        // The source therefore cannot refill a buffer until the last stage has passed it.
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[k % slots_.size()];
        ready_.wait(lock, [&] { return failed_ != 0 || abandoned_ || slot.turn == step; });
        // Checked even when it is this step's turn, so a failure wins over a piece that is ready.
        if (failed_ != 0 || abandoned_) return nullptr;
        return &slot;
    }

    void pass(Slot& slot, int err) {
        {
            std::lock_guard lock(mutex_);
            if (err != 0 && failed_ == 0) failed_ = err;
            slot.turn = (slot.turn + 1) % steps_;
        }
        // All steps wait on the one condition variable; waking a single thread could pick one
        // whose turn it is not, and the right one would sleep on.
        ready_.notify_all();
    }

    // Stops the waiting steps without recording an error, so the caller can still run the work
    // another way.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        ready_.notify_all();
    }

    int failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    std::vector<Slot>& slots_;
    const std::size_t steps_;
    std::mutex mutex_;  // guards every slot's turn, failed_ and abandoned_
    std::condition_variable ready_;
    int failed_ = 0;
    bool abandoned_ = false;
};

int run_in_turn(Slot& slot, std::size_t capacity, const ChainSource& source, std::span<const ChainStage> stages) {
    for (std::uint64_t offset = 0;;) {
        std::size_t got = 0;
        if (const int err = source(slot.data.get(), capacity, got); err != 0) return err;
        if (got == 0) return 0;
        const ChainPiece piece{slot.data.get(), got, offset};
        for (const ChainStage& stage : stages)
            if (const int err = stage(piece); err != 0) return err;
        offset += got;
    }
}

}  // namespace

int run_chain(std::size_t buffers, std::size_t buffer_size, const ChainSource& source,
              std::span<const ChainStage> stages) {
    // At least one slot, because take() divides by the number of slots.
    std::vector<Slot> slots(std::max<std::size_t>(buffers, 1));
    for (Slot& s : slots) {
        s.data.reset(new (std::nothrow) unsigned char[buffer_size]);
        if (!s.data) return ENOMEM;
    }
    // The source counts as a step too. With no stages there is one step, the turn stays 0 and the
    // source runs alone.
    Chain chain(slots, stages.size() + 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        try {
            threads.emplace_back([&chain, &stage = stages[i], step = i + 1] {
                for (std::size_t k = 0;; ++k) {
                    Slot* slot = chain.take(step, k);
                    if (!slot) return;
                    // The empty piece is passed on without calling the stage, so each later stage
                    // learns of the end as well.
                    const bool end = slot->piece.size == 0;
                    const int err = end ? 0 : stage(slot->piece);
                    chain.pass(*slot, err);
                    if (end || err != 0) return;
                }
            });
        } catch (const std::system_error&) {
            // Nothing has been read yet: the stages run in turn instead.
            chain.abandon();
            for (std::thread& t : threads) t.join();
            return run_in_turn(slots[0], buffer_size, source, stages);
        }
    }
    std::uint64_t offset = 0;
    for (std::size_t k = 0;; ++k) {
        Slot* slot = chain.take(0, k);
        if (!slot) break;
        std::size_t got = 0;
        const int err = source(slot->data.get(), buffer_size, got);
        // A failed read counts as empty whatever `got` says. Offsets add up the sizes: reads of
        // 100, 100 and 30 bytes start at 0, 100 and 200.
        slot->piece = {slot->data.get(), err == 0 ? got : 0, offset};
        offset += slot->piece.size;
        // Passed on before the loop ends, even when empty or failed, or the stages would wait
        // forever.
        chain.pass(*slot, err);
        if (err != 0 || got == 0) break;
    }
    // The threads use `chain` and `slots`, which are locals here, so none may outlive this call.
    for (std::thread& t : threads) t.join();
    return chain.failed();
}

}  // namespace vd::security::detail
