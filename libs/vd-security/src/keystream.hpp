#pragma once
// The quarantine container's keystream: byte p of the content is XORed with
// byte p % 32 of SHA-256(key || u64le(p / 32)). Every block is one SHA-256
// compression of its own, independent of the others, so where the CPU has
// the SHA instructions several blocks are compressed at once, interleaved
// (one block alone waits on each round's latency). Elsewhere, and for keys
// too long for a one-block message, OpenSSL computes them one by one.

#include <cstdint>
#include <span>

namespace vd::security::detail {

enum class KeystreamUnit : std::uint8_t {
    fastest,   // the SHA instructions where the CPU has them, else OpenSSL
    portable,  // OpenSSL, one block at a time
};

// Whether this CPU has the SHA instructions (and the SSE4.1 they are used with).
bool cpu_has_sha() noexcept;

// out[i] = in[i] ^ keystream byte (offset + i); `out` may be `in.data()`.
void xor_keystream(std::span<const unsigned char> key, std::span<const unsigned char> in, unsigned char* out,
                   std::uint64_t offset, KeystreamUnit unit = KeystreamUnit::fastest);

}  // namespace vd::security::detail
