#include "keystream.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace vd::security::detail {
namespace {

// Block `index` of the keystream straight from OpenSSL's digest.
std::vector<unsigned char> block_of(const std::vector<unsigned char>& key, std::uint64_t index) {
    std::vector<unsigned char> input = key;
    for (int b = 0; b < 8; ++b) input.push_back(static_cast<unsigned char>(index >> (8 * b)));
    std::vector<unsigned char> out(32);
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

std::vector<KeystreamUnit> units() {
    std::vector<KeystreamUnit> out{KeystreamUnit::portable};
    if (cpu_has_sha()) out.push_back(KeystreamUnit::fastest);
    return out;
}

const char* name_of(KeystreamUnit u) { return u == KeystreamUnit::portable ? "portable" : "fastest"; }

TEST(KeystreamUnit, EachUnitGivesOpenSslBlocks) {
    struct Case {
        std::size_t key_size;
        std::uint64_t offset;
        std::size_t length;
    };
    // Keys on both sides of each group of four rounds that is key bytes
    // alone (16, 32) and of the one-block limit (47, 48); offsets and lengths
    // that start and end inside a block, cross the lanes of four blocks and
    // the stream's chunk of 2 KiB, and reach indices past 32 bits.
    const Case cases[] = {
        {32, 0, 1},       {32, 0, 32},        {32, 31, 2},     {32, 5, 127},         {32, 0, 160},
        {32, 17, 2048},   {32, 2047, 4099},   {32, 96, 224},   {32, (1ull << 40) + 3, 300},
        {0, 3, 200},      {1, 0, 64},         {15, 9, 300},    {16, 1, 300},         {17, 30, 300},
        {31, 0, 300},     {33, 4, 300},       {40, 1, 300},    {47, 0, 300},         {48, 7, 300},
        {100, 2, 300},
    };
    for (const KeystreamUnit unit : units()) {
        for (const Case& c : cases) {
            const auto key = pattern(c.key_size, 7);
            const auto in = pattern(c.length, 11);
            std::vector<unsigned char> out(c.length);
            xor_keystream(key, in, out.data(), c.offset, unit);
            for (std::size_t i = 0; i < c.length; ++i) {
                const std::uint64_t p = c.offset + i;
                const unsigned char want = static_cast<unsigned char>(in[i] ^ block_of(key, p / 32)[p % 32]);
                ASSERT_EQ(out[i], want) << name_of(unit) << ", key " << c.key_size << ", offset " << c.offset
                                        << ", byte " << i;
            }
        }
    }
}

TEST(KeystreamUnit, InPlaceLargeBuffersAgreeAcrossUnits) {
    if (!cpu_has_sha()) GTEST_SKIP() << "this CPU has no SHA instructions";
    const auto key = pattern(32, 3);
    const auto plain = pattern((1u << 20) + 13, 5);
    std::vector<unsigned char> fast = plain, portable = plain;
    xor_keystream(key, fast, fast.data(), 12345, KeystreamUnit::fastest);
    xor_keystream(key, portable, portable.data(), 12345, KeystreamUnit::portable);
    EXPECT_EQ(fast, portable);
    EXPECT_NE(fast, plain);
    // Applied twice, the stream gives the plain bytes back.
    xor_keystream(key, fast, fast.data(), 12345);
    EXPECT_EQ(fast, plain);
}

}  // namespace
}  // namespace vd::security::detail
