#pragma once
// Unsigned 64-bit sums and products that stop at the largest value instead of
// wrapping: sizes and counts from outside (sparse files, /proc, statvfs) can
// reach the limit, and a wrapped total would show a small, wrong figure.

#include <cstdint>

namespace vd {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace vd
