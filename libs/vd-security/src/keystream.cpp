// The one-block path through OpenSSL needs the deprecated low-level
// compression: it is the only call without per-digest setup costs.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "keystream.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vd::security::detail {
namespace {

constexpr std::size_t block_bytes = 32;
// Keystream made per round of the XOR loop: small enough for the stack and
// the first-level cache, large enough that the lanes stay full.
constexpr std::size_t chunk_blocks = 64;

// The padded one-block message of a key of up to 47 bytes: key, index
// (8 bytes, little-endian), 0x80, zeros, bit length (big-endian).
struct Message {
    unsigned char bytes[64] = {};
    std::size_t index_at = 0;
};

bool fits_one_block(std::span<const unsigned char> key) { return key.size() + 8 + 1 + 8 <= 64; }

Message message_of(std::span<const unsigned char> key) {
    Message m;
    if (!key.empty()) std::memcpy(m.bytes, key.data(), key.size());
    m.index_at = key.size();
    m.bytes[key.size() + 8] = 0x80;
    const std::uint64_t bits = (key.size() + 8) * 8;
    for (int b = 0; b < 8; ++b) m.bytes[63 - b] = static_cast<unsigned char>(bits >> (8 * b));
    return m;
}

void put_index(unsigned char* at, std::uint64_t index) {
    for (int b = 0; b < 8; ++b) at[b] = static_cast<unsigned char>(index >> (8 * b));
}

// Blocks first .. first + count - 1 through OpenSSL.
void blocks_portable(std::span<const unsigned char> key, std::uint64_t first, std::size_t count, unsigned char* out) {
    if (fits_one_block(key)) {
        Message m = message_of(key);
        SHA256_CTX initial;
        SHA256_Init(&initial);
        for (std::size_t i = 0; i < count; ++i) {
            put_index(m.bytes + m.index_at, first + i);
            SHA256_CTX ctx = initial;
            SHA256_Transform(&ctx, m.bytes);
            for (int w = 0; w < 8; ++w)
                for (int b = 0; b < 4; ++b)
                    out[i * block_bytes + w * 4 + b] = static_cast<unsigned char>(ctx.h[w] >> (24 - 8 * b));
        }
        return;
    }
    std::vector<unsigned char> input(key.begin(), key.end());
    input.resize(key.size() + 8);
    for (std::size_t i = 0; i < count; ++i) {
        put_index(input.data() + key.size(), first + i);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
        std::memcpy(out + i * block_bytes, digest, block_bytes);
    }
}

// to = from ^ mask, eight bytes at a time: `to` may be `from`, which keeps
// the compiler from widening a loop of single bytes itself.
void xor_bytes(const unsigned char* from, const unsigned char* mask, unsigned char* to, std::size_t len) {
    std::size_t j = 0;
    for (; j + 8 <= len; j += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, from + j, 8);
        std::memcpy(&b, mask + j, 8);
        a ^= b;
        std::memcpy(to + j, &a, 8);
    }
    for (; j < len; ++j) to[j] = static_cast<unsigned char>(from[j] ^ mask[j]);
}

#if defined(__x86_64__)

#define VD_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

alignas(16) constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The state as the SHA instructions hold it: {A, B, E, F} and {C, D, G, H}.
struct ShaState {
    __m128i abef, cdgh;
};

VD_SHA_TARGET __m128i byte_swap_words(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll));
}

VD_SHA_TARGET ShaState initial_state() {
    return {_mm_set_epi32(0x6a09e667, static_cast<int>(0xbb67ae85), 0x510e527f, static_cast<int>(0x9b05688c)),
            _mm_set_epi32(0x3c6ef372, static_cast<int>(0xa54ff53a), 0x1f83d9ab, 0x5be0cd19)};
}

VD_SHA_TARGET void four_rounds(ShaState& s, __m128i w, int group) {
    const __m128i kw =
        _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(round_constants + 4 * group)));
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, kw);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(kw, 0x0E));
}

// What every block of one key shares: the message, and the state after the
// rounds whose message words are key bytes alone.
struct ShaPlan {
    Message message;
    int skipped_groups = 0;  // groups of four rounds already done in `after_key`
    ShaState after_key;
};

VD_SHA_TARGET ShaPlan plan_of(std::span<const unsigned char> key) {
    ShaPlan plan;
    plan.message = message_of(key);
    plan.skipped_groups = static_cast<int>(key.size() / 16);
    plan.after_key = initial_state();
    for (int g = 0; g < plan.skipped_groups; ++g)
        four_rounds(plan.after_key,
                    byte_swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.message.bytes + 16 * g))),
                    g);
    return plan;
}

// Lanes blocks compressed side by side; the loops unroll, so each round of
// one lane hides the latency of the same round of the others.
template <int Lanes, int Skipped>
VD_SHA_TARGET void blocks_sha_lanes(const ShaPlan& plan, std::uint64_t first, unsigned char* out) {
    __m128i w[Lanes][4];
    ShaState s[Lanes];
    for (int l = 0; l < Lanes; ++l) {
        alignas(16) unsigned char block[64];
        std::memcpy(block, plan.message.bytes, 64);
        put_index(block + plan.message.index_at, first + static_cast<std::uint64_t>(l));
        for (int g = 0; g < 4; ++g)
            w[l][g] = byte_swap_words(_mm_load_si128(reinterpret_cast<const __m128i*>(block + 16 * g)));
        s[l] = plan.after_key;
    }
    for (int g = Skipped; g < 16; ++g) {
        for (int l = 0; l < Lanes; ++l) {
            if (g >= 4) {
                // The schedule in place: slot g % 4 holds W[g-4] and becomes W[g].
                __m128i t = _mm_sha256msg1_epu32(w[l][g & 3], w[l][(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[l][(g + 3) & 3], w[l][(g + 2) & 3], 4));
                w[l][g & 3] = _mm_sha256msg2_epu32(t, w[l][(g + 3) & 3]);
            }
            four_rounds(s[l], w[l][g & 3], g);
        }
    }
    const ShaState start = initial_state();
    for (int l = 0; l < Lanes; ++l) {
        const __m128i abef = _mm_add_epi32(s[l].abef, start.abef);
        const __m128i cdgh = _mm_add_epi32(s[l].cdgh, start.cdgh);
        const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
        const __m128i abcd = _mm_blend_epi16(feba, dchg, 0xF0);
        const __m128i efgh = _mm_alignr_epi8(dchg, feba, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l * block_bytes), byte_swap_words(abcd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + l * block_bytes + 16), byte_swap_words(efgh));
    }
}

// Four lanes keep the rounds' unit busy on the CPUs measured; more spill
// the sixteen vector registers without gaining.
constexpr int sha_lanes = 4;

template <int Skipped>
VD_SHA_TARGET void blocks_sha_skipped(const ShaPlan& plan, std::uint64_t first, std::size_t count,
                                      unsigned char* out) {
    std::size_t i = 0;
    for (; i + sha_lanes <= count; i += sha_lanes) blocks_sha_lanes<sha_lanes, Skipped>(plan, first + i, out + i * block_bytes);
    for (; i < count; ++i) blocks_sha_lanes<1, Skipped>(plan, first + i, out + i * block_bytes);
}

void blocks_sha(const ShaPlan& plan, std::uint64_t first, std::size_t count, unsigned char* out) {
    switch (plan.skipped_groups) {
        case 0: return blocks_sha_skipped<0>(plan, first, count, out);
        case 1: return blocks_sha_skipped<1>(plan, first, count, out);
        default: return blocks_sha_skipped<2>(plan, first, count, out);
    }
}

bool detect_sha() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

#endif

}  // namespace

bool cpu_has_sha() noexcept {
#if defined(__x86_64__)
    static const bool has = detect_sha();
    return has;
#else
    return false;
#endif
}

void xor_keystream(std::span<const unsigned char> key, std::span<const unsigned char> in, unsigned char* out,
                   std::uint64_t offset, KeystreamUnit unit) {
    if (in.empty()) return;
#if defined(__x86_64__)
    const bool sha = unit == KeystreamUnit::fastest && fits_one_block(key) && cpu_has_sha();
    const ShaPlan plan = sha ? plan_of(key) : ShaPlan{};
#else
    (void)unit;
#endif
    alignas(16) unsigned char stream[chunk_blocks * block_bytes];
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint64_t at = offset + i;
        const auto skip = static_cast<std::size_t>(at % block_bytes);
        const std::size_t len = std::min(in.size() - i, sizeof stream - skip);
        const std::size_t blocks = (skip + len + block_bytes - 1) / block_bytes;
#if defined(__x86_64__)
        if (sha)
            blocks_sha(plan, at / block_bytes, blocks, stream);
        else
#endif
            blocks_portable(key, at / block_bytes, blocks, stream);
        xor_bytes(in.data() + i, stream + skip, out + i, len);
        i += len;
    }
}

}  // namespace vd::security::detail
