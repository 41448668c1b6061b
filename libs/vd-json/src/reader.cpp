// The text reader. Positions and texts follow one model throughout: an error
// raised while looking at the next byte includes that byte (peek_error), an
// error raised after consuming stands after what was consumed (error).

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "vd/base/utf8.hpp"
#include "vd/json/describe.hpp"
#include "vd/json/reader.hpp"

namespace vd::json {
namespace {

constexpr bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Both tests take an int so that the -1 which peek gives at the end of the text can be passed in
// and matches neither.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the quote, the backslash and
// the control characters.
constexpr std::array<bool, 256> string_stop = [] {
    std::array<bool, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// True when any of the eight bytes is a quote, a backslash or below 0x20.
// Exact as a whole-word test (the borrow tricks only misreport bytes above a
// real hit).
inline bool word_has_stop(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    // Subtracting 0x20 from a byte sets its high bit when the byte is below 0x20 (0x0a becomes
    // 0xea), but also for many bytes from 0xa0 up. Masking with ~w drops those, since their own
    // high bit was already set.
    const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
    // The XOR turns a matching byte into zero, and the zero test below then works like the control
    // test: 0x00 - 1 borrows and sets the high bit.
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    return (control | ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs)) != 0;
}

// Advances `pos` over bytes that need no attention inside a string and
// collects their high bits (non-ASCII means UTF-8 must be checked).
inline std::size_t skip_plain(const char* s, std::size_t pos, std::size_t n, std::uint64_t& high) {
    // Needs pos <= n, as the unsigned difference would wrap otherwise. A word with a stop byte is
    // left unconsumed, so the byte loop below finds the exact place; that loop also handles the
    // last seven bytes or fewer. memcpy allows the load at any alignment.
    while (n - pos >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s + pos, 8);
        if (word_has_stop(w)) break;
        high |= w;
        pos += 8;
    }
    while (pos < n && !string_stop[static_cast<unsigned char>(s[pos])]) {
        // The byte lands in the lowest lane of high, whatever its place in the text. That is
        // enough because the caller tests the high bits of all eight lanes together.
        high |= static_cast<unsigned char>(s[pos]);
        ++pos;
    }
    return pos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The same rule as vd::is_valid_utf8, kept inline for the string hot path.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len = 0;
        // lo and hi bound the second byte only, which is where the special cases show. After 0xe0
        // or 0xf0 a low second byte would be an overlong form, after 0xed a high one a surrogate,
        // and after 0xf4 a high one a value above U+10FFFF. For example ED A0 80 (U+D800) fails
        // because 0xa0 > 0x9f. Lead bytes 0x80 to 0xc1 and above 0xf4 fall to the final else.
        unsigned lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // Must come before p[1] is read, since a sequence may be cut off by the end of the string.
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[k] < 0x80 || p[k] > 0xbf) return false;
        p += len;
    }
    return true;
}

// Carries the number kind over unchanged, so a buffered 1 stays u64 and a buffered 1.0 stays f64.
Value value_of(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64: return Value(n.u);
        case Number::Kind::i64: return Value(n.i);
        case Number::Kind::f64: break;
    }
    return Value(n.f);
}

}  // namespace

Found Number::found() const {
    switch (kind) {
        case Kind::u64: return Found::integer(u);
        case Kind::i64: return Found::integer(i);
        case Kind::f64: break;
    }
    return Found::floating(f);
}

Found found(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: return Found::null();
        case Value::Kind::boolean: return Found::boolean(v.as_bool());
        case Value::Kind::u64: return Found::integer(v.as_u64());
        case Value::Kind::i64: return Found::integer(v.as_i64());
        case Value::Kind::f64: return Found::floating(v.as_f64());
        case Value::Kind::string: return Found::string(v.as_string());
        case Value::Kind::array: return Found::sequence();
        case Value::Kind::object: break;
    }
    return Found::map();
}

// --- positions ---------------------------------------------------------------

Position Reader::position_of(std::size_t offset) const noexcept {
    offset = std::min(offset, text_.size());
    const std::string_view before = text_.substr(0, offset);
    const std::size_t nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const auto lines = static_cast<std::uint64_t>(
        std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return Position{1 + lines, offset - line_start};
}

// Counts the byte being looked at as if it were consumed; at the end of the text there is none, so
// the offset is capped.
Position Reader::peek_position() const noexcept {
    return position_of(std::min(text_.size(), pos_ + 1));
}

ReadError Reader::error(std::string_view message) const {
    return ReadError{std::string(message), position()};
}

ReadError Reader::peek_error(std::string_view message) const {
    return ReadError{std::string(message), peek_position()};
}

int Reader::peek_ws() noexcept {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return peek();
}

// Whitespace after the value is accepted; a further byte of any other kind is an error. Without
// this call, text after a complete value goes unnoticed.
ReadStatus Reader::finish() {
    if (peek_ws() >= 0) return vd::fail(peek_error(msg::trailing_characters));
    return {};
}

// --- scalars -------------------------------------------------------------------

ReadStatus Reader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        // The caller has consumed the first letter. A wrong letter is consumed before the error is
        // made, so the position includes it. What follows the word is not looked at: in "nullx"
        // the x is left for the next read to refuse.
        if (at_end()) return vd::fail(error(msg::eof_value));
        const char c = text_[pos_++];
        if (c != expected) return vd::fail(error(msg::expected_ident));
    }
    return {};
}

ReadStatus Reader::read_null(std::string_view expecting) {
    const int c = peek_ws();
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    if (c != 'n') return vd::fail(peek_invalid_type(expecting));
    eat();
    return parse_ident("ull");
}

ReadStatus Reader::read_bool(bool& out, std::string_view expecting) {
    const int c = peek_ws();
    if (c == 't') {
        eat();
        // Set before the remaining letters are checked, so out may have changed even when the read
        // fails.
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        eat();
        out = false;
        return parse_ident("alse");
    }
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    return vd::fail(peek_invalid_type(expecting));
}

// False means a value of another type comes next, with nothing but whitespace consumed, so the
// caller can go on to read it. Once an 'n' is seen the choice is made, and a misspelt word is an
// error rather than false.
ReadResult<bool> Reader::read_null_if_present() {
    const int c = peek_ws();
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    if (c != 'n') return false;
    eat();
    if (auto s = parse_ident("ull"); !s) return vd::fail(std::move(s).error());
    return true;
}

ReadStatus Reader::read_number(Number& out, std::string_view expecting) {
    const int c = peek_ws();
    if (c == '-') {
        eat();
        // start points back at the minus sign, so the later std::from_chars call sees the signed
        // text, while the body itself begins after the sign.
        return parse_number_body(false, pos_ - 1, out);
    }
    if (is_digit(c)) return parse_number_body(true, pos_, out);
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    return vd::fail(peek_invalid_type(expecting));
}

// After the sign. Integers that fit stay integers; everything else is a
// double, and a double beyond the range is an error.
ReadStatus Reader::parse_number_body(bool positive, std::size_t start, Number& out) {
    if (at_end()) return vd::fail(error(msg::eof_value));
    const char first = text_[pos_++];
    std::uint64_t significand = 0;
    bool overflowed = false;
    bool all_zero = true;
    std::size_t int_digits = 1;
    int first_nonzero = -1;  // index among all mantissa digits
    if (first == '0') {
        // A leading zero must stand alone before the point or exponent, so 01 is refused here with
        // the position on the second digit.
        if (is_digit(peek())) return vd::fail(peek_error(msg::invalid_number));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        all_zero = false;
        first_nonzero = 0;
        while (is_digit(peek())) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests before multiplying, so significand cannot wrap. For 18446744073709551615 the
            // last step compares 1844674407370955161 with the same limit and passes; with a final
            // 6 the limit drops by one and overflowed is set. Later digits are still consumed, and
            // the number becomes a double converted from the text.
            if (!overflowed && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                overflowed = true;
            if (!overflowed) significand = significand * 10 + d;
            ++pos_;
            ++int_digits;
        }
    } else {
        return vd::fail(error(msg::invalid_number));
    }

    bool is_float = overflowed;
    // Continues the digit count past the point. In 0.005 the integer part has one digit, so the 5
    // has index 3; that index is used below to find the size of the number.
    int digit_index = static_cast<int>(int_digits);
    if (peek() == '.') {
        eat();
        is_float = true;
        bool any = false;
        while (is_digit(peek())) {
            if (text_[pos_] != '0' && first_nonzero < 0) first_nonzero = digit_index;
            if (text_[pos_] != '0') all_zero = false;
            ++digit_index;
            ++pos_;
            any = true;
        }
        // At least one digit must follow the point. The end of the text is told apart from a wrong
        // byte, so "1." reports an unfinished value and "1.x" an invalid number.
        if (!any) {
            if (at_end()) return vd::fail(peek_error(msg::eof_value));
            return vd::fail(peek_error(msg::invalid_number));
        }
    }
    long long exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
        eat();
        is_float = true;
        bool positive_exp = true;
        if (peek() == '+') {
            eat();
        } else if (peek() == '-') {
            eat();
            positive_exp = false;
        }
        if (at_end()) return vd::fail(error(msg::eof_value));
        const char c = text_[pos_++];
        if (!is_digit(c)) return vd::fail(error(msg::invalid_number));
        exponent = c - '0';
        while (is_digit(peek())) {
            ++pos_;
            exponent = exponent * 10 + (text_[pos_ - 1] - '0');
            // Checked after each digit, which also keeps exponent far from overflowing its own
            // type. 1e2147483648 is an error, while 1e-2147483648 and 0e2147483648 give zero;
            // their remaining digits are consumed first so that the reader stands after the
            // number.
            if (exponent > std::numeric_limits<std::int32_t>::max()) {
                // An exponent beyond 32 bits: infinite unless the value is zero
                // or the exponent negative.
                if (!all_zero && positive_exp) return vd::fail(error(msg::number_out_of_range));
                while (is_digit(peek())) ++pos_;
                out.kind = Number::Kind::f64;
                out.f = positive ? 0.0 : -0.0;
                return {};
            }
        }
        if (!positive_exp) exponent = -exponent;
    }

    if (!is_float) {
        if (positive) {
            out.kind = Number::Kind::u64;
            out.u = significand;
            return {};
        }
        // -0 is a float; below -2^63 too.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::i64;
            // Negates in unsigned arithmetic, where wrapping is defined. For 2^63 the result
            // converts to the smallest int64, which negating a signed value could not reach
            // without overflow.
            out.i = static_cast<std::int64_t>(0 - significand);
            return {};
        }
    }
    out.kind = Number::Kind::f64;
    // Settles every zero here, keeping its sign, so -0 and -0.0 both give negative zero. Past this
    // point a nonzero digit exists and first_nonzero is a valid index.
    if (all_zero) {
        out.f = positive ? 0.0 : -0.0;
        return {};
    }
    double d = 0;
    // Converts from the original text, not from significand, so digits that did not fit in 64 bits
    // still count towards correct rounding.
    auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d);
    // from_chars reports too large and too small alike and leaves d unset. The exponent of the
    // first nonzero digit tells them apart: 1e400 gives 1 - 1 - 0 + 400 = 400 and is an error,
    // while 0.001e-400 gives 1 - 1 - 3 - 400 = -403 and becomes a signed zero.
    if (r.ec == std::errc::result_out_of_range) {
        // Decimal exponent of the first significant digit decides which way.
        const long long magnitude = static_cast<long long>(int_digits) - 1 - first_nonzero + exponent;
        if (magnitude > 0) return vd::fail(error(msg::number_out_of_range));
        d = positive ? 0.0 : -0.0;
    }
    out.f = d;
    return {};
}

// Expects pos_ right after the 'u'. With fewer than four bytes left it moves to the end, so the
// error stands there. Otherwise all four are consumed before a bad digit is reported, which puts
// the position after the whole group.
ReadResult<std::uint16_t> Reader::decode_hex_escape() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return vd::fail(error(msg::eof_string));
    }
    int v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        v = v * 16 + (h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) return vd::fail(error(msg::invalid_escape));
    return static_cast<std::uint16_t>(v);
}

ReadStatus Reader::parse_unicode_escape() {
    auto first = decode_hex_escape();
    if (!first) return vd::fail(std::move(first).error());
    const std::uint32_t n = *first;
    // A trailing surrogate cannot come first. Ruling it out here means the next test needs to
    // single out only the leading range.
    if (n >= 0xdc00 && n <= 0xdfff) return vd::fail(error(msg::lone_surrogate));
    if (n < 0xd800 || n > 0xdbff) {
        append_utf8(scratch_, n);
        return {};
    }
    // A leading surrogate needs a trailing one right after it.
    for (const char expected : {'\\', 'u'}) {
        if (at_end()) return vd::fail(error(msg::eof_string));
        const char c = text_[pos_++];
        if (c != expected) return vd::fail(error(msg::unexpected_end_of_hex));
    }
    auto second = decode_hex_escape();
    if (!second) return vd::fail(std::move(second).error());
    const std::uint32_t n2 = *second;
    if (n2 < 0xdc00 || n2 > 0xdfff) return vd::fail(error(msg::lone_surrogate));
    append_utf8(scratch_, (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
    return {};
}

ReadStatus Reader::parse_escape() {
    if (at_end()) return vd::fail(error(msg::eof_string));
    switch (text_[pos_++]) {
        case '"': scratch_ += '"'; return {};
        case '\\': scratch_ += '\\'; return {};
        case '/': scratch_ += '/'; return {};
        case 'b': scratch_ += '\b'; return {};
        case 'f': scratch_ += '\f'; return {};
        case 'n': scratch_ += '\n'; return {};
        case 'r': scratch_ += '\r'; return {};
        case 't': scratch_ += '\t'; return {};
        case 'u': return parse_unicode_escape();
        default: return vd::fail(error(msg::invalid_escape));
    }
}

// Without escapes the result is a view into the text; with them it is the
// decoded copy in scratch_. UTF-8 is checked once the string has ended.
ReadResult<std::string_view> Reader::parse_str() {
    std::size_t start = pos_;
    bool copied = false;
    std::uint64_t high = 0;
    // scratch_ is reused for every string, so a view returned earlier for a string with escapes
    // ends here. Callers must use or copy a result before reading the next string.
    scratch_.clear();
    const std::size_t n = text_.size();
    const char* s = text_.data();
    for (;;) {
        pos_ = skip_plain(s, pos_, n, high);
        if (pos_ == n) return vd::fail(error(msg::eof_string));
        const char c = s[pos_];
        if (c == '"') {
            std::string_view result;
            // start marks the first byte not yet copied. Without escapes that is the opening of
            // the string, so the view covers it all; with them only the run after the last escape
            // is still to be added.
            if (!copied) {
                result = text_.substr(start, pos_ - start);
            } else {
                scratch_.append(s + start, pos_ - start);
                result = scratch_;
            }
            ++pos_;
            // Only strings with a raw byte of 0x80 or more pay for the UTF-8 check. The closing
            // quote is already consumed, so the error stands after the string and not at the bad
            // byte.
            if ((high & 0x8080808080808080ull) && !valid_utf8(result)) return vd::fail(error(msg::invalid_unicode));
            return result;
        }
        if (c == '\\') {
            // Saves the plain run before the escape; parse_escape then appends the decoded
            // character, and start moves past the escape so that its source text is not copied.
            scratch_.append(s + start, pos_ - start);
            copied = true;
            ++pos_;
            if (auto st = parse_escape(); !st) return vd::fail(std::move(st).error());
            start = pos_;
            continue;
        }
        // The stop byte is neither a quote nor a backslash, so it is a control character, which
        // must be written as an escape. It is consumed to be included in the position.
        ++pos_;
        return vd::fail(error(msg::control_character));
    }
}

ReadResult<std::string_view> Reader::read_str(std::string_view expecting) {
    const int c = peek_ws();
    if (c == '"') {
        eat();
        return parse_str();
    }
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    return vd::fail(peek_invalid_type(expecting));
}

ReadStatus Reader::read_string(std::string& out, std::string_view expecting) {
    auto s = read_str(expecting);
    if (!s) return vd::fail(std::move(s).error());
    // Copies because the view may point into scratch_, which the next string overwrites. On
    // failure out keeps its old content.
    out.assign(s->data(), s->size());
    return {};
}

ReadResult<std::size_t> Reader::read_variant_name(std::span<const std::string_view> names) {
    auto s = read_str("variant identifier");
    if (!s) return vd::fail(std::move(s).error());
    auto index = variant_from_name(*s, names);
    // variant_from_name knows no text position, so its error is passed through place here, after
    // the name has been consumed.
    if (!index) return vd::fail(place(std::move(index).error()));
    return *index;
}

// Builds the error for a value of the wrong type. A scalar is read in full so that the message can
// name it, such as integer `5`; if the scalar itself is malformed, that error is returned instead.
// Arrays and objects are named by kind, without consuming their bracket.
ReadError Reader::peek_invalid_type(std::string_view expecting) {
    const int c = peek_ws();
    Value v;
    switch (c) {
        case '[': return std::move(invalid_type(Found::sequence(), expecting).at(position()));
        case '{': return std::move(invalid_type(Found::map(), expecting).at(position()));
        case 'n': case 't': case 'f': case '-': case '"':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            if (auto s = read_scalar_value(c, v); !s) return std::move(s).error();
            return std::move(invalid_type(found(v), expecting).at(position()));
        default: return peek_error(msg::expected_value);
    }
}

// --- whole values --------------------------------------------------------------

ReadStatus Reader::read_scalar_value(int c, Value& out) {
    // c must be the byte peek_ws has just returned and still be unread. Callers deal with the end
    // of the text and with brackets first; here both would end up as expected_value.
    switch (c) {
        case 'n':
            eat();
            out = Value();
            return parse_ident("ull");
        case 't':
            eat();
            out = Value(true);
            return parse_ident("rue");
        case 'f':
            eat();
            out = Value(false);
            return parse_ident("alse");
        case '"': {
            eat();
            auto s = parse_str();
            if (!s) return vd::fail(std::move(s).error());
            out = Value(std::string(*s));
            return {};
        }
        case '-': {
            eat();
            Number n;
            if (auto s = parse_number_body(false, pos_ - 1, n); !s) return s;
            out = value_of(n);
            return {};
        }
        default: {
            if (!is_digit(c)) return vd::fail(peek_error(msg::expected_value));
            Number n;
            if (auto s = parse_number_body(true, pos_, n); !s) return s;
            out = value_of(n);
            return {};
        }
    }
}

ReadStatus Reader::read_value(Value& out) {
    const int c = peek_ws();
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    if (c == '[') {
        // Items of all open arrays share the stack open_values_, and base marks where this array
        // begins. In [1,[2,3],4] the inner array has base 1, pushes 2 and 3, takes them off again,
        // and is then pushed itself as one item. Each finished array is thus built at its final
        // size.
        const std::size_t base = open_values_.size();
        auto s = array([&]() -> ReadStatus {
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return vd::fail(std::move(more).error());
                if (!*more) return {};
                // A local, not a slot in open_values_: reading a nested array pushes onto the same
                // vector and could move its storage while the slot is being filled.
                Value item;
                if (auto s = read_value(item); !s) return s;
                open_values_.push_back(std::move(item));
            }
        });
        // Taken only after the body has run, since pushes may have reallocated the vector; base is
        // an index for that reason.
        const auto from = open_values_.begin() + static_cast<std::ptrdiff_t>(base);
        if (s)
            out = Value(Value::Array(std::make_move_iterator(from),
                                     std::make_move_iterator(open_values_.end())));
        // Done on failure too, so that an enclosing array finds just its own items above its base.
        open_values_.erase(from, open_values_.end());
        return s;
    }
    if (c == '{') {
        // Same scheme as for arrays, with a separate stack so that members and items do not mix.
        // Repeated keys are kept in text order.
        const std::size_t base = open_members_.size();
        auto s = object([&]() -> ReadStatus {
            bool first = true;
            std::string_view key;
            for (;;) {
                auto more = next_key(first, key);
                if (!more) return vd::fail(std::move(more).error());
                if (!*more) return {};
                Value::Member m;
                // Copied at once, because key may view scratch_ and a string read as the value
                // would overwrite it.
                m.key.assign(key.data(), key.size());
                if (auto s = colon(); !s) return s;
                if (auto s = read_value(m.value); !s) return s;
                open_members_.push_back(std::move(m));
            }
        });
        const auto from = open_members_.begin() + static_cast<std::ptrdiff_t>(base);
        if (s)
            out = Value(Value::Object(std::make_move_iterator(from),
                                      std::make_move_iterator(open_members_.end())));
        open_members_.erase(from, open_members_.end());
        return s;
    }
    return read_scalar_value(c, out);
}

// Consumes a value of the wrong type and reports it. For arrays and objects the body fails at
// once, so the contents are not read; the error is made without a position and goes back through
// array or object. A scalar is read whole, and a syntax error in it takes precedence.
ReadStatus Reader::reject(std::string_view expecting) {
    const int c = peek_ws();
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    if (c == '[')
        return array([&]() -> ReadStatus { return vd::fail(invalid_type(Found::sequence(), expecting)); });
    if (c == '{')
        return object([&]() -> ReadStatus { return vd::fail(invalid_type(Found::map(), expecting)); });
    Value v;
    if (auto s = read_scalar_value(c, v); !s) return s;
    return vd::fail(place(invalid_type(found(v), expecting)));
}

ReadStatus Reader::ignore_escape() {
    if (at_end()) return vd::fail(error(msg::eof_string));
    switch (text_[pos_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return {};
        case 'u': {
            // Any four hex digits: a skipped string is not decoded.
            auto h = decode_hex_escape();
            if (!h) return vd::fail(std::move(h).error());
            return {};
        }
        default: return vd::fail(error(msg::invalid_escape));
    }
}

ReadStatus Reader::ignore_str() {
    const std::size_t n = text_.size();
    const char* s = text_.data();
    std::uint64_t high = 0;  // not needed: a skipped string is not decoded
    for (;;) {
        pos_ = skip_plain(s, pos_, n, high);
        if (pos_ == n) return vd::fail(error(msg::eof_string));
        const char c = s[pos_];
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c == '\\') {
            ++pos_;
            if (auto st = ignore_escape(); !st) return st;
            continue;
        }
        ++pos_;
        return vd::fail(error(msg::control_character));
    }
}

// Checks the form only and computes no value, so 1e999 is accepted here while read_number refuses
// it. The end of the text is mapped to 0, which is no digit, and so reports an invalid number.
ReadStatus Reader::ignore_number() {
    // After the optional minus sign.
    const int first = at_end() ? 0 : static_cast<unsigned char>(text_[pos_]);
    if (!at_end()) ++pos_;
    if (first == '0') {
        if (is_digit(peek())) return vd::fail(peek_error(msg::invalid_number));
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) ++pos_;
    } else {
        return vd::fail(error(msg::invalid_number));
    }
    if (peek() == '.') {
        eat();
        bool any = false;
        while (is_digit(peek())) {
            ++pos_;
            any = true;
        }
        if (!any) return vd::fail(peek_error(msg::invalid_number));
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') eat();
        const int c = at_end() ? 0 : static_cast<unsigned char>(text_[pos_]);
        if (!at_end()) ++pos_;
        if (!is_digit(c)) return vd::fail(error(msg::invalid_number));
        while (is_digit(peek())) ++pos_;
    }
    return {};
}

// Iterative: the open brackets live in frames_, so depth costs no stack and
// no nesting budget.
ReadStatus Reader::skip_value() {
    ++skipped_;
    frames_.clear();
    // The innermost open bracket is kept here and the outer ones in frames_, so a flat array or
    // object never touches the vector. It is 0 before the first bracket and while a bracket is
    // being handled in frame.
    char enclosing = 0;
    for (;;) {
        const int c = peek_ws();
        char frame = 0;
        switch (c) {
            case -1: return vd::fail(peek_error(msg::eof_value));
            case 'n': eat(); if (auto s = parse_ident("ull"); !s) return s; break;
            case 't': eat(); if (auto s = parse_ident("rue"); !s) return s; break;
            case 'f': eat(); if (auto s = parse_ident("alse"); !s) return s; break;
            case '-': eat(); if (auto s = ignore_number(); !s) return s; break;
            case '"': eat(); if (auto s = ignore_str(); !s) return s; break;
            case '[':
            case '{':
                // Opening a nested bracket moves the current one onto the stack; frame then holds
                // the new one until its first value is due.
                if (enclosing) frames_.push_back(enclosing);
                enclosing = 0;
                eat();
                frame = static_cast<char>(c);
                break;
            default:
                if (!is_digit(c)) return vd::fail(peek_error(msg::expected_value));
                if (auto s = ignore_number(); !s) return s;
        }

        // A comma is allowed only after a value. Right after an opening bracket it is false, so
        // [,1] is not taken as having an empty first item. With no bracket open at all, the value
        // just read was the whole value.
        bool accept_comma;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else if (!frames_.empty()) {
            frame = frames_.back();
            frames_.pop_back();
            accept_comma = true;
        } else {
            return {};
        }

        // Closes as many brackets as follow one another. In {"a":[1]} the ']' brings '{' back from
        // frames_, the '}' then finds the stack empty, and the skip is complete. A comma leaves
        // the loop for the next item; a closing bracket after that comma is refused by the value
        // or key check that follows.
        for (;;) {
            const int d = peek_ws();
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                eat();
                if (frames_.empty()) return {};
                frame = frames_.back();
                frames_.pop_back();
                accept_comma = true;
                continue;
            }
            if (d < 0)
                return vd::fail(peek_error(frame == '[' ? msg::eof_list : msg::eof_object));
            if (accept_comma)
                return vd::fail(peek_error(frame == '[' ? msg::expected_list_comma_or_end
                                                        : msg::expected_object_comma_or_end));
            break;
        }

        // Inside an object each value needs its key and colon first, both after the opening brace
        // and after a comma. An array goes straight on to the value.
        if (frame == '{') {
            const int k = peek_ws();
            if (k < 0) return vd::fail(peek_error(msg::eof_object));
            if (k != '"') return vd::fail(peek_error(msg::key_must_be_string));
            eat();
            if (auto s = ignore_str(); !s) return s;
            const int col = peek_ws();
            if (col < 0) return vd::fail(peek_error(msg::eof_object));
            if (col != ':') return vd::fail(peek_error(msg::expected_colon));
            eat();
        }
        enclosing = frame;
    }
}

// --- compounds -------------------------------------------------------------------

ReadStatus Reader::enter() {
    // With depth_left_ at 3, two levels open and the third fails. The count is restored on
    // failure, so a refused bracket uses up no depth; after success the level stays taken and has
    // to be given back when the compound ends.
    if (--depth_left_ == 0) {
        ++depth_left_;
        return vd::fail(peek_error(msg::recursion_limit));
    }
    eat();
    return {};
}

ReadStatus Reader::end_object() {
    const int c = peek_ws();
    if (c == '}') {
        eat();
        return {};
    }
    // The comma is left unread and the position stands on it, unlike end_array, which consumes the
    // comma and reports at the byte after it.
    if (c == ',') return vd::fail(peek_error(msg::trailing_comma));
    if (c < 0) return vd::fail(peek_error(msg::eof_object));
    return vd::fail(peek_error(msg::trailing_characters));
}

ReadStatus Reader::end_array() {
    const int c = peek_ws();
    if (c == ']') {
        eat();
        return {};
    }
    if (c == ',') {
        eat();
        // Looks past the comma to tell [1,] from a list with more items than were wanted: the
        // first is a trailing comma, the second trailing characters.
        if (peek_ws() == ']') return vd::fail(peek_error(msg::trailing_comma));
        return vd::fail(peek_error(msg::trailing_characters));
    }
    if (c < 0) return vd::fail(peek_error(msg::eof_list));
    return vd::fail(peek_error(msg::trailing_characters));
}

ReadResult<bool> Reader::next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    // Moves to the next key, with first set to true by the caller before the first call. False
    // means the closing brace is next and still unread. After true the caller must call colon and
    // read the value before asking again.
    if (c == '}') return false;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) return vd::fail(peek_error(msg::expected_object_comma_or_end));
        // A comma before the first key also comes this way and is then refused below because it is
        // not a quote.
        first = false;
    } else {
        return vd::fail(peek_error(msg::eof_object));
    }
    if (c == '"') {
        eat();
        auto s = parse_str();
        if (!s) return vd::fail(std::move(s).error());
        // May be a view into scratch_, valid until the next string is read.
        key = *s;
        return true;
    }
    // Reached only after a comma, since a brace without one has already returned false.
    if (c == '}') return vd::fail(peek_error(msg::trailing_comma));
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    return vd::fail(peek_error(msg::key_must_be_string));
}

ReadStatus Reader::colon() {
    const int c = peek_ws();
    if (c == ':') {
        eat();
        return {};
    }
    if (c < 0) return vd::fail(peek_error(msg::eof_object));
    return vd::fail(peek_error(msg::expected_colon));
}

ReadResult<bool> Reader::next_element(bool& first) {
    int c = peek_ws();
    // Works like next_key: the closing bracket is left unread, and true means a value must be read
    // next. A comma before the first element still returns true, and the value reader then refuses
    // it.
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) return vd::fail(peek_error(msg::expected_list_comma_or_end));
        first = false;
    } else {
        return vd::fail(peek_error(msg::eof_list));
    }
    if (c == ']') return vd::fail(peek_error(msg::trailing_comma));
    if (c < 0) return vd::fail(peek_error(msg::eof_value));
    return true;
}

// --- names -----------------------------------------------------------------------

ReadResult<std::size_t> variant_from_name(std::string_view name,
                                          std::span<const std::string_view> names) {
    // Compares exact bytes, case included, and returns the position in names; if a name is listed
    // twice the first one wins.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return vd::fail(unknown_variant(name, names));
}

ReadResult<std::size_t> variant_from_value(const Value& v,
                                           std::span<const std::string_view> names) {
    if (v.is_string()) return variant_from_name(v.as_string(), names);
    // A non-negative integer is taken as a position in names: with two names 1 is accepted and 2
    // is an invalid value. Negative numbers and floats are of the wrong type instead.
    if (v.kind() == Value::Kind::u64) {
        if (v.as_u64() < names.size()) return static_cast<std::size_t>(v.as_u64());
        return vd::fail(
            invalid_value(Found::integer(v.as_u64()), variant_index_expectation(names.size())));
    }
    return vd::fail(invalid_type(found(v), "variant identifier"));
}

ReadStatus unit_enum_from_value(Value& v, std::span<const std::string_view> names,
                                std::size_t& index) {
    if (v.is_string()) {
        auto i = variant_from_name(v.as_string(), names);
        if (!i) return vd::fail(std::move(i).error());
        index = *i;
        return {};
    }
    if (v.is_object()) {
        auto& members = v.as_object();
        // Repeated keys are kept in a Value, so an object naming the same variant twice has size 2
        // and is refused as well.
        if (members.size() != 1) return vd::fail(invalid_value(Found::map(), "map with a single key"));
        auto i = variant_from_name(members[0].key, names);
        if (!i) return vd::fail(std::move(i).error());
        const Value& unit = members[0].value;
        // A variant without data may be written as "a", {"a":null} or {"a":{}}; other content is
        // refused. index is set only after this check.
        if (!unit.is_null() && !(unit.is_object() && unit.as_object().empty()))
            return vd::fail(invalid_type(found(unit), "unit"));
        index = *i;
        return {};
    }
    return vd::fail(invalid_type(found(v), "string or map"));
}

ReadResult<Value> parse(std::string_view text) {
    Reader r(text);
    Value v;
    if (auto s = r.read_value(v); !s) return vd::fail(std::move(s).error());
    if (auto s = r.finish(); !s) return vd::fail(std::move(s).error());
    return v;
}

// --- tag separation --------------------------------------------------------------

namespace detail {

// Reads a tagged value in one pass. In an object the tag may stand anywhere, so the other members
// are buffered in held, in text order, for the caller to interpret once the variant is known. In
// an array the first element is the tag and the rest go to held. On failure held and index may be
// partly filled.
ReadStatus separate_tag(Reader& r, std::string_view tag, std::span<const std::string_view> names,
                        std::string_view expecting, std::size_t& index, Value& held) {
    const int c = r.peek_ws();
    if (c == '{') {
        held = Value(Value::Object{});
        auto& members = held.as_object();
        return r.object([&]() -> ReadStatus {
            bool first = true;
            bool have_tag = false;
            std::string_view key;
            for (;;) {
                auto more = r.next_key(first, key);
                if (!more) return vd::fail(std::move(more).error());
                if (!*more) break;
                if (key == tag) {
                    // Raised before the second value is read, so a repeated tag is reported even
                    // if that value is malformed.
                    if (have_tag) return vd::fail(duplicate_field(tag));
                    if (auto s = r.colon(); !s) return s;
                    auto i = r.read_variant_name(names);
                    if (!i) return vd::fail(std::move(i).error());
                    index = *i;
                    have_tag = true;
                } else {
                    // The reference stays valid while the value is read, because nested values are
                    // collected in the reader's own stacks and members does not grow meanwhile.
                    auto& m = members.emplace_back();
                    m.key.assign(key.data(), key.size());
                    if (auto s = r.colon(); !s) return s;
                    if (auto s = r.read_value(m.value); !s) return s;
                }
            }
            if (!have_tag) return vd::fail(missing_field(tag));
            return {};
        });
    }
    if (c == '[') {
        held = Value(Value::Array{});
        auto& items = held.as_array();
        return r.array([&]() -> ReadStatus {
            bool first = true;
            auto more = r.next_element(first);
            if (!more) return vd::fail(std::move(more).error());
            if (!*more) return vd::fail(missing_field(tag));
            auto i = r.read_variant_name(names);
            if (!i) return vd::fail(std::move(i).error());
            index = *i;
            for (;;) {
                more = r.next_element(first);
                if (!more) return vd::fail(std::move(more).error());
                if (!*more) return {};
                if (auto s = r.read_value(items.emplace_back()); !s) return s;
            }
        });
    }
    return r.reject(expecting);
}

// The same split for an already buffered value. It moves members and items out of v, so v must not
// be used afterwards, even on failure. The rest is collected in a local and held is assigned only
// on success.
ReadStatus separate_tag(Value& v, std::string_view tag, std::span<const std::string_view> names,
                        std::string_view expecting, std::size_t& index, Value& held,
                        bool by_position) {
    auto tag_value = [&](const Value& t) -> ReadResult<std::size_t> {
        // by_position also lets an integer name the variant by its index; otherwise the tag must
        // be a string, as it must when reading from text.
        if (by_position || t.is_string()) return variant_from_value(t, names);
        return vd::fail(invalid_type(found(t), "variant identifier"));
    };
    if (v.is_object()) {
        Value::Object rest;
        bool have_tag = false;
        for (auto& m : v.as_object()) {
            if (m.key == tag) {
                if (have_tag) return vd::fail(duplicate_field(tag));
                auto i = tag_value(m.value);
                if (!i) return vd::fail(std::move(i).error());
                index = *i;
                have_tag = true;
            } else {
                rest.push_back(std::move(m));
            }
        }
        if (!have_tag) return vd::fail(missing_field(tag));
        held = Value(std::move(rest));
        return {};
    }
    if (v.is_array()) {
        auto& items = v.as_array();
        if (items.empty()) return vd::fail(missing_field(tag));
        auto i = tag_value(items[0]);
        if (!i) return vd::fail(std::move(i).error());
        index = *i;
        Value::Array rest;
        // The empty case has returned above, so the subtraction cannot wrap.
        rest.reserve(items.size() - 1);
        for (std::size_t k = 1; k < items.size(); ++k) rest.push_back(std::move(items[k]));
        held = Value(std::move(rest));
        return {};
    }
    return vd::fail(invalid_type(found(v), expecting));
}

float to_f32(double d) noexcept {
    // Rounds to nearest; beyond the largest float (and its rounding margin)
    // an infinity, as a checked conversion would not give.
    constexpr double limit = 3.4028235677973366e38;  // FLT_MAX + half an ulp
    // At exactly the limit the value lies halfway, and rounding to even goes up, hence >=. NaN
    // fails all four comparisons and reaches the cast, which keeps it NaN.
    if (d >= limit) return std::numeric_limits<float>::infinity();
    if (d <= -limit) return -std::numeric_limits<float>::infinity();
    // Between the largest float and the rounding margin the cast itself
    // would be out of range.
    constexpr double largest = std::numeric_limits<float>::max();
    if (d > largest) return std::numeric_limits<float>::max();
    if (d < -largest) return -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// Sets only the field that matches the kind, so kind must be read before u, i or f. For a value
// that is not a number n is left untouched.
bool number_of(const Value& v, Number& n) noexcept {
    switch (v.kind()) {
        case Value::Kind::u64: n.kind = Number::Kind::u64; n.u = v.as_u64(); return true;
        case Value::Kind::i64: n.kind = Number::Kind::i64; n.i = v.as_i64(); return true;
        case Value::Kind::f64: n.kind = Number::Kind::f64; n.f = v.as_f64(); return true;
        default: return false;
    }
}

}  // namespace detail
}  // namespace vd::json
