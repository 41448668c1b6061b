/*
 * Checks at compile time that 64-bit addition and multiplication clamp to the maximum instead of
 * wrapping, with cases on both sides of the limit.
 */
#include "vd/base/saturating.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Saturating, StopsAtTheLargestValue) {
    constexpr std::uint64_t max = UINT64_MAX;
    static_assert(vd::saturating_add(2, 3) == 5);
    static_assert(vd::saturating_add(max - 1, 1) == max);
    static_assert(vd::saturating_add(max - 1, 2) == max);
    static_assert(vd::saturating_add(max, max) == max);
    static_assert(vd::saturating_mul(4096, 1024) == 4194304);
    static_assert(vd::saturating_mul(max, 0) == 0);
    // max is odd, so halving drops one and doubling gives max - 1; one more overflows.
    static_assert(vd::saturating_mul(max / 2, 2) == max - 1);
    static_assert(vd::saturating_mul(max / 2 + 1, 2) == max);
    static_assert(vd::saturating_mul(1ull << 32, 1ull << 32) == max);
    SUCCEED();
}

}  // namespace
