/*
 * Appends compact JSON text to a caller's string, leaving what the string already holds in place.
 * write_value switches on the kind of a value, hands scalars to the matching writer and calls
 * itself for array items and member values, so the recursion goes as deep as the nesting. Strings
 * and object keys share one escaping routine, driven by a table built at compile time.
 */
#include "vd/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "float_text.hpp"

namespace vd::json {
namespace {

// 0: copy; otherwise the letter of a two-character escape, or 'u' for \u00xx.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = 'u';
    // The named control escapes must come after the loop, which has already set their bytes to
    // 'u'. Bytes from 0x80 up stay 0, so UTF-8 text is copied unchanged.
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

}  // namespace

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    // Start of the bytes not yet copied, so plain stretches go out in one append. For a, newline,
    // b the loop appends a and then the escape, and the append after the loop adds b.
    const char* run = p;
    for (; p < end; ++p) {
        const char e = escape_table[static_cast<unsigned char>(*p)];
        if (!e) continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        if (e == 'u') {
            const auto c = static_cast<unsigned char>(*p);
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(esc, 6);
        } else {
            const char esc[2] = {'\\', e};
            out.append(esc, 2);
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
    // The largest u64 has 20 digits, so to_chars cannot run out of room and its error code needs
    // no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        write_null(out);
        return;
    }
    char buf[detail::float_text_max];
    out.append(buf, detail::format_shortest(buf, v, -6, 12));
}

void write_f64(std::string& out, double v) {
    // JSON has no NaN or infinity. The null written instead does not read back into an f64 field,
    // which refuses null.
    if (!std::isfinite(v)) {
        write_null(out);
        return;
    }
    char buf[detail::float_text_max];
    out.append(buf, detail::format_shortest(buf, v, -6, 12));
}

void write_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: write_null(out); return;
        case Value::Kind::boolean: write_bool(out, v.as_bool()); return;
        case Value::Kind::u64: write_u64(out, v.as_u64()); return;
        case Value::Kind::i64: write_i64(out, v.as_i64()); return;
        case Value::Kind::f64: write_f64(out, v.as_f64()); return;
        case Value::Kind::string: write_string(out, v.as_string()); return;
        case Value::Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, item);
            }
            out.push_back(']');
            return;
        }
        case Value::Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& m : v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, m.key);
                out.push_back(':');
                write_value(out, m.value);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace vd::json
