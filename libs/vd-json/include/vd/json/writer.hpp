#pragma once
// Compact JSON writing, appended to a std::string. Cannot fail.

#include <cstdint>
#include <string>
#include <string_view>

#include "vd/json/value.hpp"

namespace vd::json {

// Quotation mark and backslash escaped as themselves; \b \t \n \f \r by
// letter; other control characters as \u00xx (lower case); everything else,
// "/" and 0x7F included, copied as is.
void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
inline void write_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void write_null(std::string& out) { out.append("null"); }
// Shortest round-trip digits; plain notation for decimal exponents -6..12,
// always with a point ("0.0", "100.0"); otherwise "1.5e+13", "1e+20",
// "2.5e-7". NaN and infinities are null.
void write_f32(std::string& out, float v);
void write_f64(std::string& out, double v);
void write_value(std::string& out, const Value& v);

// `,"key":` (no comma before the first entry). Keys are plain ASCII that
// needs no escaping; the record descriptions guarantee it.
inline void write_key(std::string& out, std::string_view key, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

}  // namespace vd::json
