#pragma once
// The pull reader over one UTF-8 JSON text.
//
// It stands at a byte offset and derives line and column from it only when an
// error needs them. Every operation that fails returns a placed ReadError,
// except where noted. Compound values are read through `object` / `array`,
// which spend the nesting budget, close the value and place errors that
// surfaced inside without a position of their own at the point the reader has
// reached once the closing bracket is dealt with.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vd/json/error.hpp"
#include "vd/json/value.hpp"

namespace vd::json {

// A number as the text spells it.
struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    Found found() const;
};

class Reader {
public:
    // At most 127 arrays and objects open at once, the outermost included.
    static constexpr int nesting_budget = 128;

    explicit Reader(std::string_view text) noexcept : text_(text) {}

    std::string_view text() const noexcept { return text_; }
    std::size_t offset() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ >= text_.size(); }

    // Where the reader stands: bytes consumed so far.
    Position position() const noexcept { return position_of(pos_); }
    // Including the byte about to be read (the peeked one).
    Position peek_position() const noexcept;
    Position position_of(std::size_t offset) const noexcept;

    ReadError error(std::string_view message) const;       // at position()
    ReadError peek_error(std::string_view message) const;  // at peek_position()
    // Places an unplaced error at position().
    ReadError place(ReadError e) const { return std::move(e.at(position())); }

    // Skips whitespace and returns the next byte without consuming it, or -1
    // at the end of the text.
    int peek_ws() noexcept;
    int peek() const noexcept { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
    void eat() noexcept { ++pos_; }

    // After the value: only whitespace may follow ("trailing characters").
    ReadStatus finish();

    // --- scalars (each skips leading whitespace) -------------------------
    ReadStatus read_null(std::string_view expecting);  // null only, else invalid type
    ReadStatus read_bool(bool& out, std::string_view expecting = "a boolean");
    ReadStatus read_number(Number& out, std::string_view expecting);
    // A string; the view lives until the next string is read.
    ReadResult<std::string_view> read_str(std::string_view expecting = "a string");
    ReadStatus read_string(std::string& out, std::string_view expecting = "a string");
    // True when a null was consumed (the "optional" test); otherwise the
    // reader stands before the value.
    ReadResult<bool> read_null_if_present();

    // A variant named by string (never by position when read from text):
    // the index into `names`, "unknown variant" or "... expected variant identifier".
    ReadResult<std::size_t> read_variant_name(std::span<const std::string_view> names);

    // --- whole values ----------------------------------------------------
    // Any value into a buffered value; spends the nesting budget.
    ReadStatus read_value(Value& out);
    // Any value, checked for well-formedness only: iterative, no budget spent.
    ReadStatus skip_value();
    // How many values skip_value has been asked to skip, so that a caller
    // can tell whether a stretch of text was read within the budget alone.
    std::uint64_t skipped_values() const noexcept { return skipped_; }
    // A value of no acceptable kind: consumed as a generic value reader
    // would, and failed with "invalid type: <found>, expected <expecting>".
    ReadStatus reject(std::string_view expecting);
    // Fails with the invalid-type error for the value that stands next,
    // consuming scalars but not brackets.
    ReadError peek_invalid_type(std::string_view expecting);

    // --- compounds ---------------------------------------------------------
    // Preconditions: peek_ws() returned '{' (object) or '[' (array).
    // `visit()` returns ReadStatus and reads the entries with next_key/colon
    // or next_element. The closing bracket is then required; an unplaced
    // error from visit() is placed after it has been dealt with.
    template <class Visit>
    ReadStatus object(Visit&& visit);
    template <class Visit>
    ReadStatus array(Visit&& visit);

    // Inside object(): the next key (false at the closing brace, which stays
    // unread). `first` starts true and is kept by the caller.
    ReadResult<bool> next_key(bool& first, std::string_view& key);
    ReadStatus colon();
    // Inside array(): true when another element follows (reader before it).
    ReadResult<bool> next_element(bool& first);

    // Lower-level pieces of object()/array(), for readers that must differ.
    ReadStatus enter();  // spends budget and consumes the bracket
    void leave() noexcept { ++depth_left_; }
    ReadStatus end_object();
    ReadStatus end_array();

private:
    ReadStatus parse_ident(std::string_view rest);
    ReadStatus parse_number_body(bool positive, std::size_t start, Number& out);
    ReadResult<std::string_view> parse_str();  // after the opening quote
    ReadStatus parse_escape();
    ReadStatus parse_unicode_escape();
    ReadResult<std::uint16_t> decode_hex_escape();
    ReadStatus ignore_str();
    ReadStatus ignore_escape();
    ReadStatus ignore_number();
    ReadStatus read_scalar_value(int c, Value& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = nesting_budget;
    std::uint64_t skipped_ = 0;
    std::string scratch_;  // decoded strings that held escapes
    // The elements and members of the containers read_value has open, so
    // that each container is allocated once at its exact size when it closes.
    std::vector<Value> open_values_;
    std::vector<Value::Member> open_members_;
    std::string frames_;   // the open brackets of skip_value
};

template <class Visit>
ReadStatus Reader::object(Visit&& visit) {
    if (auto s = enter(); !s) return s;
    ReadStatus ret = visit();
    leave();
    ReadStatus end = end_object();
    if (!ret) return vd::fail(place(std::move(ret).error()));
    return end;
}

template <class Visit>
ReadStatus Reader::array(Visit&& visit) {
    if (auto s = enter(); !s) return s;
    ReadStatus ret = visit();
    leave();
    ReadStatus end = end_array();
    if (!ret) return vd::fail(place(std::move(ret).error()));
    return end;
}

// The variant at `names` given by a buffered value: a name, or (buffered
// only) a non-negative integer position. Errors unplaced.
ReadResult<std::size_t> variant_from_value(const Value& v, std::span<const std::string_view> names);
ReadResult<std::size_t> variant_from_name(std::string_view name,
                                          std::span<const std::string_view> names);
Found found(const Value& v);

// A whole text as one buffered value (trailing whitespace only).
ReadResult<Value> parse(std::string_view text);

}  // namespace vd::json
