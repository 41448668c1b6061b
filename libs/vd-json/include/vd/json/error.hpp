#pragma once
// Reading errors: a message and the place in the text where the reader stood.
//
// The messages and their positions are part of the pipe protocol: a request
// that does not read is answered with `text()` verbatim, so every wording here
// is fixed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vd/base/result.hpp"

namespace vd::json {

// Line counted from 1; column = bytes of that line consumed, up to and
// including the byte where reading stopped (0 before the line's first byte).
struct Position {
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

struct ReadError {
    std::string message;
    Position position;  // line 0: not placed yet (see `at`)

    bool placed() const noexcept { return position.line != 0; }

    // Gives the error a position unless it already has one. Errors raised
    // while interpreting a buffered value have none of their own: they take
    // the place where the text reader stands when they surface.
    ReadError& at(Position p) & noexcept {
        if (!placed()) position = p;
        return *this;
    }
    ReadError&& at(Position p) && noexcept { return std::move(at(p)); }

    // message + " at line L column C", or the message alone when unplaced.
    std::string text() const;

    friend bool operator==(const ReadError&, const ReadError&) = default;
};

using ReadStatus = vd::Result<void, ReadError>;
template <class T>
using ReadResult = vd::Result<T, ReadError>;

// The syntax messages, exactly as the protocol spells them.
namespace msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace msg

// What was found, for type and value errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
class Found {
public:
    static Found null() { return Found("null"); }
    static Found boolean(bool b) { return Found(b ? "boolean `true`" : "boolean `false`"); }
    static Found integer(std::uint64_t v);
    static Found integer(std::int64_t v);
    static Found floating(double v);
    static Found string(std::string_view s);
    static Found sequence() { return Found("sequence"); }
    static Found map() { return Found("map"); }

    const std::string& text() const noexcept { return text_; }

private:
    explicit Found(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The data errors; all unplaced (see ReadError::at).
ReadError invalid_type(const Found& found, std::string_view expected);
ReadError invalid_value(const Found& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);
ReadError custom_error(std::string message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);
// "struct Request with 2 elements" / "... with 1 element".
std::string with_elements(std::string_view expecting, std::size_t fields);
// "3 elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t count);
// "variant index 0 <= i < N".
std::string variant_index_expectation(std::size_t count);

// A float as error texts show it: shortest round-trip digits, plain notation
// for decimal exponents -5..15 (".0" on whole numbers), else "1e+16".
std::string format_found_float(double v);

}  // namespace vd::json
