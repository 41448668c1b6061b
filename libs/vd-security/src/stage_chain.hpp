#pragma once
// Buffers handed along a chain of stages, each stage on a thread of its own,
// so that reading a file, scrambling it and writing it overlap: while one
// buffer is written the next is scrambled and a third is read. Every stage
// sees the buffers in the order the first stage filled them.
//
// Cost: one thread per stage after the first (which runs on the caller's),
// and `buffers` times `buffer_size` bytes for the length of the call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vd::security::detail {

// One buffer's turn at a stage: its bytes, and the content offset of the first.
struct ChainPiece {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t offset = 0;
};

// Fills up to `capacity` bytes at `data` and says how many in `got` (none
// ends the chain); answers 0 or an errno.
using ChainSource = std::function<int(unsigned char* data, std::size_t capacity, std::size_t& got)>;
// Works on one piece in place; answers 0 or an errno.
using ChainStage = std::function<int(const ChainPiece& piece)>;

// Runs `source` and then each of `stages` over every piece. Answers 0 when
// the source ran dry and every stage took every piece; else the first errno a
// stage answered, after which no stage is given another piece (ENOMEM when
// the buffers cannot be had). Where threads cannot be started the stages run
// one after another on the caller's thread.
int run_chain(std::size_t buffers, std::size_t buffer_size, const ChainSource& source,
              std::span<const ChainStage> stages);

}  // namespace vd::security::detail
