#pragma once
// Shortest round-trip decimal text of floats, in the layouts the protocol uses.

#include <cstddef>
#include <string>

namespace vd::json::detail {

// Room for any layout below: 17 digits, a sign, "0." and up to 23 zeros of
// padding, or an exponent.
inline constexpr std::size_t float_text_max = 64;

// Plain notation when the decimal exponent e of the first digit lies in
// [lo, hi], always with a point ("100.0", "0.000125"); otherwise "1.5e+13",
// "1e+20", "2.5e-7". Finite values only; `lo` >= -20 and `hi` <= 20. Writes
// into `buf` (float_text_max bytes) and returns the length.
std::size_t format_shortest(char* buf, double v, int lo, int hi);
std::size_t format_shortest(char* buf, float v, int lo, int hi);

inline std::string format_shortest(double v, int lo, int hi) {
    char buf[float_text_max];
    return std::string(buf, format_shortest(buf, v, lo, hi));
}

}  // namespace vd::json::detail
