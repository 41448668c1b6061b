// The diagnostic text of a whole reply and the primitives of its rendering.

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "debug_text.hpp"
#include "vd/base/utf8.hpp"
#include "vd/desktop/codec.hpp"
#include "vd/ipc/describe/messages.hpp"

namespace vd::desktop {
namespace detail {

// Turns a reply into one line of text by appending to a single string that passes through every
// step. reply_debug starts it empty and hands it to debug_union, whose templates walk the record
// descriptions and come back here for names, quoted text and floats. The primitives only append
// and never clear or read what is there, so the order of calls is the order of the text.
void append_camel(std::string& out, std::string_view snake) {
    bool upper = true;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        upper = false;
    }
}

namespace {

void append_code_escape(std::string& out, char32_t c) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out.append("\\u{").append(buf, r.ptr).push_back('}');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Char ch = decode_utf8(text, i);
        const char32_t c = ch.code_point;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\0': out.append("\\0"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (!ch.valid)
                    append_utf8(out, replacement_character);
                else if (needs_visible_escape(c))
                    append_code_escape(out, c);
                else
                    out.append(text.substr(i, ch.length));
        }
        // Moves on by the whole decoded sequence, so a multi-byte character is judged once and
        // copied whole.
        i += ch.length;
    }
    out.push_back('"');
}

void append_f32(std::string& out, float v) {
    // NaN leaves before the sign is looked at, so it never prints with a minus.
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    // signbit also catches negative zero, which a comparison with 0 would miss.
    if (std::signbit(v)) out.push_back('-');
    v = std::fabs(v);
    if (v == 0.0f) {
        out.append("0.0");
        return;
    }
    // Shortest round-trip digits as d.ddde±x, then laid out again.
    char buf[64];
    // The float overload gives the shortest digits; widened to double, 0.1f would print as
    // 0.10000000149011612.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    // The view has no terminator, which atoi needs, hence the copy; "+03" reads as 3.
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    if (exponent >= 16 || exponent < -4) {
        out.push_back(digits[0]);
        if (digits.size() > 1) out.append(".").append(digits, 1);
        out.append("e").append(std::to_string(exponent));
        return;
    }
    if (exponent < 0) {
        // 0.00015 has digits "15" and exponent -4, so three zeros go in between.
        out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
        return;
    }
    // 1234.5 has exponent 3, so four digits stand before the point; 1500000 pads "15" with five
    // zeros.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out.append(digits).append(whole - digits.size(), '0').append(".0");
    } else {
        out.append(digits, 0, whole).append(".").append(digits, whole);
    }
}

}  // namespace detail

std::string reply_debug(const ipc::Reply& reply) {
    std::string out;
    detail::debug_union(out, reply);
    return out;
}

}  // namespace vd::desktop

