/*
 * Lower-cases text by Unicode rules and compares names by one-to-one upper case, two separate
 * notions of case that share the same range tables and lookup. Text is decoded one code point at a
 * time through the UTF-8 helpers. Lower-casing may depend on the neighbouring characters and may
 * lengthen the text, while name comparison maps each character alone and normalises nothing.
 */
#include "vd/base/text_case.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "unicode_case.hpp"
#include "vd/base/utf8.hpp"

namespace vd {
namespace {

// Needs a table sorted by first with ranges that don't overlap: the last range starting at or
// before c is then the only one that can hold it. Null means that c lies in a gap or outside the
// table.
template <class T>
const T* find_range(const T* table, std::size_t count, char32_t c) {
    const T* end = table + count;
    const T* it = std::upper_bound(table, end, c, [](char32_t v, const T& r) { return v < r.first; });
    if (it == table) return nullptr;
    --it;
    return c <= it->last ? it : nullptr;
}

char32_t mapped(const unicode_case::LowerRange* table, std::size_t count, char32_t c) {
    const unicode_case::LowerRange* r = find_range(table, count, c);
    // Only every stride-th character of a range has a mapping. With a stride of 2, a character at
    // an odd distance from first comes back unchanged.
    if (!r || (c - r->first) % r->stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + r->delta);
}

char32_t full_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return mapped(unicode_case::lower_ranges, unicode_case::lower_range_count, c);
}

bool is_cased(char32_t c) {
    return find_range(unicode_case::cased_spans, unicode_case::cased_span_count, c) != nullptr;
}
bool is_case_ignorable(char32_t c) {
    return find_range(unicode_case::case_ignorable_spans, unicode_case::case_ignorable_span_count, c) != nullptr;
}

// Whether, skipping case-ignorable characters, the first other one is cased.
template <class It>
bool cased_after_ignorables(It it, It end) {
    // The ignorable test comes first, so a character that is in both tables is skipped and doesn't
    // count as cased.
    for (; it != end; ++it)
        if (!is_case_ignorable(*it)) return is_cased(*it);
    return false;
}

}  // namespace

std::string lower_text(std::string_view text) {
    std::vector<char32_t> cps;
    cps.reserve(text.size());
    // Everything is decoded before any output because the sigma rule below has to look both ways.
    for (std::size_t i = 0; i < text.size();) cps.push_back(next_code_point(text, i));
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const char32_t c = cps[k];
        if (c == 0x130) {
            // The one lower-case mapping to two characters: i and a combining dot.
            out += "i\xCC\x87";
        } else if (c == 0x3A3) {
            // A capital sigma that ends a word becomes the final small sigma.
            const bool final_sigma = cased_after_ignorables(cps.rend() - static_cast<std::ptrdiff_t>(k), cps.rend()) &&
                                     !cased_after_ignorables(cps.begin() + static_cast<std::ptrdiff_t>(k) + 1, cps.end());
            // The backward scan starts at cps[k - 1]. At k = 0 it is empty and finds nothing
            // cased, so a lone sigma becomes 0x3C3.
            append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, full_lower(c));
        }
    }
    return out;
}

char32_t windows_upper(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (c > 0xFFFF) return c;
    return mapped(unicode_case::upper_ranges, unicode_case::upper_range_count, c);
}

// Orders by upper-cased code point, not by any locale, and stops at the first difference. When one
// name is a prefix of the other, the shorter comes first.
int compare_windows_names(std::string_view a, std::string_view b) noexcept {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = windows_upper(next_code_point(a, i));
        const char32_t y = windows_upper(next_code_point(b, j));
        if (x != y) return x < y ? -1 : 1;
    }
    if (i == a.size() && j == b.size()) return 0;
    return i == a.size() ? -1 : 1;
}

bool same_windows_name(std::string_view a, std::string_view b) noexcept {
    // Plain ASCII names are the common case on both sides.
    if (a.size() == b.size()) {
        std::size_t k = 0;
        for (; k < a.size(); ++k) {
            const auto x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
            if ((x | y) >= 0x80) break;
            // Every earlier pair was ASCII and equal, so both sides are still aligned and this
            // difference is final.
            if (windows_upper(x) != windows_upper(y)) return false;
        }
        if (k == a.size()) return true;
    }
    return compare_windows_names(a, b) == 0;
}

}  // namespace vd
