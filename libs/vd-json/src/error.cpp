#include "vd/json/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "float_text.hpp"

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
    // Debug-style quoting: quotes, backslashes and control characters escaped.
    std::string out = "string \"";
    out.reserve(s.size() + 10);
    auto braced_hex = [&](unsigned v) {
        char buf[16] = {'\\', 'u', '{'};
        auto r = std::to_chars(buf + 3, buf + sizeof buf - 1, v, 16);
        *r.ptr = '}';
        out.append(buf, static_cast<std::size_t>(r.ptr + 1 - buf));
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    braced_hex(c);
                } else if (c == 0xc2 && i + 1 < s.size() &&
                           static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
                    // C1 control characters (U+0080..U+009F).
                    braced_hex(static_cast<unsigned char>(s[i + 1]));
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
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

std::string variant_index_expectation(std::size_t count) {
    return "variant index 0 <= i < " + std::to_string(count);
}

std::string format_found_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return detail::format_shortest(v, -5, 15);
}

}  // namespace vd::json
