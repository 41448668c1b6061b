/*
 * Turns a finite float or double into its shortest round-trip text. Each format_shortest overload
 * calls format, which lets std::to_chars pick the digits in scientific form; layout then splits
 * that text into sign, digits and exponent and writes it out again as plain or exponent notation.
 */
#include "float_text.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

namespace vd::json::detail {
namespace {

// `sci`/`len` is std::to_chars scientific output ("-d.ddde+XX" or "de-XX"),
// rewritten in place of `out`.
std::size_t layout(const char* sci, std::size_t len, char* out, int lo, int hi) {
    std::size_t i = 0, o = 0;
    if (sci[0] == '-') {
        out[o++] = '-';
        i = 1;
    }
    char digits[24];
    int n = 0;
    for (; i < len && sci[i] != 'e'; ++i)
        if (sci[i] != '.') digits[n++] = sci[i];
    int e = 0;
    // Steps over the 'e'. std::from_chars accepts a minus sign but not a plus, so the plus is
    // skipped by hand.
    const char* exp_begin = sci + i + 1;
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, sci + len, e);
    // Zero has no meaningful exponent; the sign is already written, so negative zero becomes -0.0.
    if (n == 1 && digits[0] == '0') {
        std::memcpy(out + o, "0.0", 3);
        return o + 3;
    }
    if (e >= lo && e <= hi) {
        if (e >= 0) {
            // All digits stand before the point: 1.5e+03 has n = 2 and e = 3, giving 15, two zeros
            // and .0, so 1500.0.
            if (n <= e + 1) {
                std::memcpy(out + o, digits, static_cast<std::size_t>(n));
                o += static_cast<std::size_t>(n);
                std::memset(out + o, '0', static_cast<std::size_t>(e + 1 - n));
                o += static_cast<std::size_t>(e + 1 - n);
                out[o++] = '.';
                out[o++] = '0';
            } else {
                std::memcpy(out + o, digits, static_cast<std::size_t>(e + 1));
                o += static_cast<std::size_t>(e + 1);
                out[o++] = '.';
                std::memcpy(out + o, digits + e + 1, static_cast<std::size_t>(n - e - 1));
                o += static_cast<std::size_t>(n - e - 1);
            }
        } else {
            // For 1.25e-04 three zeros follow the point, giving 0.000125.
            out[o++] = '0';
            out[o++] = '.';
            std::memset(out + o, '0', static_cast<std::size_t>(-e - 1));
            o += static_cast<std::size_t>(-e - 1);
            std::memcpy(out + o, digits, static_cast<std::size_t>(n));
            o += static_cast<std::size_t>(n);
        }
        return o;
    }
    out[o++] = digits[0];
    if (n > 1) {
        out[o++] = '.';
        std::memcpy(out + o, digits + 1, static_cast<std::size_t>(n - 1));
        o += static_cast<std::size_t>(n - 1);
    }
    out[o++] = 'e';
    out[o++] = e < 0 ? '-' : '+';
    // Writing the exponent as an integer drops the padding of to_chars, so 2.5e-07 becomes 2.5e-7.
    auto r = std::to_chars(out + o, out + float_text_max, e < 0 ? -e : e);
    return static_cast<std::size_t>(r.ptr - out);
}

// Kept generic so that a float is formatted as a float: 0.1f gives 0.1, while widening it to
// double first would give 0.10000000149011612.
template <class F>
std::size_t format(char* buf, F v, int lo, int hi) {
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    return layout(sci, static_cast<std::size_t>(r.ptr - sci), buf, lo, hi);
}

}  // namespace

std::size_t format_shortest(char* buf, double v, int lo, int hi) { return format(buf, v, lo, hi); }
std::size_t format_shortest(char* buf, float v, int lo, int hi) { return format(buf, v, lo, hi); }

}  // namespace vd::json::detail
