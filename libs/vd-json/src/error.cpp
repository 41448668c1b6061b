/*
 * Builds the wording of read errors. A Found holds a short description of the value met in the
 * input, and the invalid_ builders join it to the text of what was expected. All builders pass
 * through custom_error, which leaves the position empty; text() adds line and column once an error
 * has been placed. The list and count helpers supply the expected part.
 */
#include "vd/json/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "float_text.hpp"
#include "vd/base/utf8.hpp"

namespace vd::json {

std::string ReadError::text() const {
    if (!placed()) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(position.line);
    out += " column ";
    out += std::to_string(position.column);
    return out;
}

Found Found::integer(std::uint64_t v) { return Found("integer `" + std::to_string(v) + "`"); }
Found Found::integer(std::int64_t v) { return Found("integer `" + std::to_string(v) + "`"); }
Found Found::floating(double v) { return Found("floating point `" + format_found_float(v) + "`"); }

Found Found::string(std::string_view s) {
    // Debug-style quoting: quotes and backslashes escaped, and every character
    // a reader could not see (controls, invisible ones, combining marks) as
    // its code point. A byte that is not UTF-8 is kept as it is.
    std::string out = "string \"";
    out.reserve(s.size() + 10);
    std::size_t i = 0;
    while (i < s.size()) {
        const Utf8Char ch = decode_utf8(s, i);
        switch (ch.code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch.valid && needs_visible_escape(ch.code_point)) {
                    char buf[16];
                    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(ch.code_point), 16);
                    out.append("\\u{").append(buf, r.ptr).push_back('}');
                } else {
                    out.append(s.substr(i, ch.length));
                }
        }
        // The loop ends only because every decoded unit, undecodable bytes included, advances i by
        // at least one.
        i += ch.length;
    }
    out += '"';
    return Found(std::move(out));
}

ReadError custom_error(std::string message) { return ReadError{std::move(message), {}}; }

ReadError invalid_type(const Found& found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += found.text();
    m += ", expected ";
    m += expected;
    return custom_error(std::move(m));
}

ReadError invalid_value(const Found& found, std::string_view expected) {
    std::string m = "invalid value: ";
    m += found.text();
    m += ", expected ";
    m += expected;
    return custom_error(std::move(m));
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
    std::string m = "invalid length ";
    m += std::to_string(length);
    m += ", expected ";
    m += expected;
    return custom_error(std::move(m));
}

ReadError missing_field(std::string_view name) {
    return custom_error("missing field `" + std::string(name) + "`");
}

ReadError duplicate_field(std::string_view name) {
    return custom_error("duplicate field `" + std::string(name) + "`");
}

// An empty list gets its own ending, since name_list would return nothing to put after "expected".
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string m = "unknown variant `";
    m += name;
    if (names.empty()) {
        m += "`, there are no variants";
    } else {
        m += "`, expected ";
        m += name_list(names);
    }
    return custom_error(std::move(m));
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() > 2) out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(names.size() == 2 ? " or " : ", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}

std::string with_elements(std::string_view expecting, std::size_t fields) {
    std::string out(expecting);
    out += " with ";
    out += std::to_string(fields);
    out += fields == 1 ? " element" : " elements";
    return out;
}

std::string elements_in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// The bound is exclusive: with three variants the text ends in "i < 3" and 2 is the last index
// accepted.
std::string variant_index_expectation(std::size_t count) {
    return "variant index 0 <= i < " + std::to_string(count);
}

// NaN and infinities are handled first because format_shortest takes finite values only. With the
// bounds -5 and 15, 1e15 prints as 1000000000000000.0 and 1e16 as 1e+16.
std::string format_found_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return detail::format_shortest(v, -5, 15);
}

}  // namespace vd::json
