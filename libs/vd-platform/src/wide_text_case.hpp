#pragma once
// Unicode case tables behind lower_text (wide_text_case.cpp, generated).

#include <cstddef>
#include <cstdint>

namespace vd::platform::unicode_case {

// Code points first, first + stride, ... up to last map to themselves + delta.
struct LowerRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
};
struct Span {
    char32_t first;
    char32_t last;
};

// Sorted by first, without overlaps.
extern const LowerRange lower_ranges[];
extern const std::size_t lower_range_count;
extern const Span cased_spans[];
extern const std::size_t cased_span_count;
extern const Span case_ignorable_spans[];
extern const std::size_t case_ignorable_span_count;

}  // namespace vd::platform::unicode_case
