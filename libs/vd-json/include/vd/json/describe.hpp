#pragma once
// One description per record drives its three uses: reading from text,
// reading from a buffered value, and writing. See USAGE.md.
//
//   template <> struct vd::json::Describe<OpQuery> {
//       static constexpr std::string_view name = "struct OpQuery";
//       static constexpr auto fields = vd::json::fields(
//           vd::json::field("text", &OpQuery::text),         // std::optional: optional
//           vd::json::defaulted("limit", &OpQuery::limit));  // default = member initialiser
//   };
//
// Values are read into default-constructed objects: a defaulted field that is
// absent keeps the value its record's default constructor gave it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vd/json/error.hpp"
#include "vd/json/reader.hpp"
#include "vd/json/value.hpp"
#include "vd/json/writer.hpp"

namespace vd::json {

// Specialise for each record type: `name` (its expectation text, such as
// "struct OpQuery" or "struct variant HistoryCall::List"), `fields`, and
// optionally `static constexpr bool array_form = false;` (default true).
template <class T>
struct Describe;

// Specialise for each unit enumeration: `names`, in the order of the
// enumerators, which must be 0, 1, 2, ...
template <class E>
struct DescribeEnum;

// Specialise for each internally tagged union: `name` (the expectation text,
// "internally tagged enum SecurityCall"), `tag` ("op"), `names` (the tag
// values, in the order of the alternatives of the union's `value` member, a
// std::variant). Alternatives are described records, nested unions (written
// flattened: outer tag, inner tag, entries) or empty structs (unit variants).
template <class U>
struct DescribeUnion;

// How one type is read and written. Built in: bool, the integers, float,
// double, std::string, std::optional, std::vector, Value, and every
// described record, enumeration and union. Specialise it for special types:
//   static ReadStatus read(Reader&, T&);   // from text, errors placed where
//                                          // the text reader found them
//   static ReadStatus read(Value&, T&);    // from a buffered value (may move
//                                          // out of it), errors unplaced
//   static void write(std::string&, const T&);
template <class T>
struct Codec;

enum class Presence : std::uint8_t {
    required,   // absent: "missing field `x`"
    optional,   // absent or null: none
    defaulted,  // absent: the default; null is converted like any value
};

template <class Owner, class M, class C>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    using codec = C;

    std::string_view key;
    M Owner::*member;
    Presence presence;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// A field whose presence follows from its type: std::optional is optional,
// everything else required. `C` overrides the codec (for special types).
template <class C = void, class Owner, class M>
constexpr auto field(std::string_view key, M Owner::*member) {
    using codec = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<Owner, M, codec>{key, member,
                                  is_optional_v<M> ? Presence::optional : Presence::required};
}

// A field that takes its default (the record's member initialiser) when its
// key is absent. In the array form it may be left off the end.
template <class C = void, class Owner, class M>
constexpr auto defaulted(std::string_view key, M Owner::*member) {
    using codec = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<Owner, M, codec>{key, member, Presence::defaulted};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
    return std::tuple<F...>{f...};
}

template <class T>
concept described_record = requires {
    Describe<T>::name;
    Describe<T>::fields;
};
template <class E>
concept described_enum = std::is_enum_v<E> && requires { DescribeEnum<E>::names; };
template <class U>
concept described_union = requires(U u) {
    DescribeUnion<U>::name;
    DescribeUnion<U>::tag;
    DescribeUnion<U>::names;
    u.value;
};

// A codec declared with VD_JSON_SEPARATE and compiled in one unit of its own
// (VD_JSON_SEPARATE_DEFINE there): its users need no description of it.
template <class T>
concept separately_compiled = requires(std::string& out, const T& v, bool& first) {
    Codec<T>::write_fields(out, v, first);
};

// --- entry points ------------------------------------------------------------

// Reads one T from where the reader stands.
template <class T>
ReadStatus read(Reader& r, T& out) {
    return Codec<T>::read(r, out);
}

// Reads a whole text as one T; only whitespace may follow it.
template <class T>
ReadResult<T> read(std::string_view text) {
    Reader r(text);
    T out{};
    if (auto s = Codec<T>::read(r, out); !s) return vd::fail(std::move(s).error());
    if (auto s = r.finish(); !s) return vd::fail(std::move(s).error());
    return out;
}

// Interprets a buffered value (moving its strings out). Errors are unplaced:
// give them the text position with `ReadError::at` (or Reader::place).
template <class T>
ReadStatus from_value(Value& v, T& out) {
    return Codec<T>::read(v, out);
}
template <class T>
ReadResult<T> from_value(Value&& v) {
    T out{};
    if (auto s = Codec<T>::read(v, out); !s) return vd::fail(std::move(s).error());
    return out;
}

template <class T>
void write(std::string& out, const T& v) {
    Codec<T>::write(out, v);
}
template <class T>
std::string to_string(const T& v) {
    std::string out;
    out.reserve(128);
    Codec<T>::write(out, v);
    return out;
}

// The entries of a record or union without the braces, after `first`
// entries already written (for unions: tag entry first). For writers that
// put a record's entries into an object of their own.
template <class T>
void write_fields(std::string& out, const T& v, bool& first);

// --- internals -----------------------------------------------------------------
namespace detail {

template <class T>
using fields_t = std::remove_cvref_t<decltype(Describe<T>::fields)>;
template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<fields_t<T>>;

template <class T>
constexpr bool array_form() {
    if constexpr (requires { Describe<T>::array_form; })
        return Describe<T>::array_form;
    else
        return true;
}

template <class T, class F, std::size_t... I>
bool match_key(std::string_view key, F& f, std::index_sequence<I...>) {
    return ((std::get<I>(Describe<T>::fields).key == key
                 ? (f(std::get<I>(Describe<T>::fields), std::integral_constant<std::size_t, I>{}),
                    true)
                 : false) ||
            ...);
}
template <class T, class F>
bool match_key(std::string_view key, F&& f) {
    return match_key<T>(key, f, std::make_index_sequence<field_count<T>>{});
}

// f(field, index) -> ReadStatus for each field in order, stopping at the first error.
template <class T, class F, std::size_t... I>
ReadStatus each_field(F& f, std::index_sequence<I...>) {
    ReadStatus s;
    (void)((s = f(std::get<I>(Describe<T>::fields), std::integral_constant<std::size_t, I>{}),
            s.has_value()) &&
           ...);
    return s;
}
template <class T, class F>
ReadStatus each_field(F&& f) {
    return each_field<T>(f, std::make_index_sequence<field_count<T>>{});
}

template <class F>
using codec_of = typename std::remove_cvref_t<F>::codec;

// After the keys: the first absent required field fails; absent optional ones are none.
template <class T>
ReadStatus settle(std::uint64_t seen, T& out) {
    return each_field<T>([&](const auto& f, auto idx) -> ReadStatus {
        if (seen & (std::uint64_t{1} << decltype(idx)::value)) return {};
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        switch (f.presence) {
            case Presence::required: return vd::fail(missing_field(f.key));
            case Presence::optional:
                if constexpr (is_optional_v<M>) (out.*(f.member)).reset();
                return {};
            case Presence::defaulted: return {};
        }
        return {};
    });
}

template <class T>
ReadStatus record_map_text(Reader& r, T& out) {
    static_assert(field_count<T> <= 64, "a record has at most 64 fields");
    std::uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return vd::fail(std::move(more).error());
        if (!*more) break;
        ReadStatus st;
        const bool matched = match_key<T>(key, [&](const auto& f, auto idx) {
            constexpr std::uint64_t bit = std::uint64_t{1} << decltype(idx)::value;
            if (seen & bit) {
                st = vd::fail(duplicate_field(f.key));
                return;
            }
            seen |= bit;
            st = r.colon();
            if (st) st = codec_of<decltype(f)>::read(r, out.*(f.member));
        });
        if (!matched) {
            st = r.colon();
            if (st) st = r.skip_value();
        }
        if (!st) return st;
    }
    return settle(seen, out);
}

template <class T>
ReadStatus record_seq_text(Reader& r, T& out) {
    bool first = true;
    return each_field<T>([&](const auto& f, auto idx) -> ReadStatus {
        auto more = r.next_element(first);
        if (!more) return vd::fail(std::move(more).error());
        if (!*more) {
            if (f.presence == Presence::defaulted) return {};
            return vd::fail(invalid_length(decltype(idx)::value,
                                           with_elements(Describe<T>::name, field_count<T>)));
        }
        return codec_of<decltype(f)>::read(r, out.*(f.member));
    });
}

template <class T>
ReadStatus record_from_value(Value& v, T& out) {
    if (v.is_object()) {
        std::uint64_t seen = 0;
        for (auto& m : v.as_object()) {
            ReadStatus st;
            match_key<T>(m.key, [&](const auto& f, auto idx) {
                constexpr std::uint64_t bit = std::uint64_t{1} << decltype(idx)::value;
                if (seen & bit) {
                    st = vd::fail(duplicate_field(f.key));
                    return;
                }
                seen |= bit;
                st = codec_of<decltype(f)>::read(m.value, out.*(f.member));
            });
            if (!st) return st;
        }
        return settle(seen, out);
    }
    if constexpr (array_form<T>()) {
        if (v.is_array()) {
            auto& items = v.as_array();
            std::size_t consumed = 0;
            auto st = each_field<T>([&](const auto& f, auto idx) -> ReadStatus {
                constexpr std::size_t i = decltype(idx)::value;
                if (i >= items.size()) {
                    if (f.presence == Presence::defaulted) return {};
                    return vd::fail(
                        invalid_length(i, with_elements(Describe<T>::name, field_count<T>)));
                }
                ++consumed;
                return codec_of<decltype(f)>::read(items[i], out.*(f.member));
            });
            if (!st) return st;
            if (items.size() > consumed)
                return vd::fail(invalid_length(items.size(), elements_in_sequence(consumed)));
            return {};
        }
    }
    return vd::fail(invalid_type(found(v), Describe<T>::name));
}

template <class T>
void write_record_fields(std::string& out, const T& v, bool& first) {
    std::apply(
        [&](const auto&... f) {
            ((write_key(out, f.key, first), codec_of<decltype(f)>::write(out, v.*(f.member))), ...);
        },
        Describe<T>::fields);
}

// Tag separation: the variant named by the tag, and the rest of the value
// held as a buffered object or list.
ReadStatus separate_tag(Reader& r, std::string_view tag, std::span<const std::string_view> names,
                        std::string_view expecting, std::size_t& index, Value& held);
// `by_position`: a variant may also be named by its position (u64).
ReadStatus separate_tag(Value& v, std::string_view tag, std::span<const std::string_view> names,
                        std::string_view expecting, std::size_t& index, Value& held,
                        bool by_position = true);

template <class Alt>
ReadStatus read_alternative(Value& held, Alt& alt) {
    if constexpr (separately_compiled<Alt> || described_record<Alt> || described_union<Alt>) {
        return Codec<Alt>::read(held, alt);
    } else {
        static_assert(std::is_empty_v<Alt>,
                      "a union alternative is a described record, a described union or an empty "
                      "struct");
        if (held.is_array() && !held.as_array().empty())
            return vd::fail(invalid_length(held.as_array().size(), elements_in_sequence(0)));
        return {};
    }
}

template <class Var, std::size_t... I>
ReadStatus read_variant_at(std::size_t index, Value& held, Var& var, std::index_sequence<I...>) {
    ReadStatus st;
    (void)((index == I ? (st = read_alternative(held, var.template emplace<I>()), true) : false) ||
           ...);
    return st;
}

template <class U>
ReadStatus read_union_held(std::size_t index, Value& held, U& out) {
    using Var = std::remove_cvref_t<decltype(out.value)>;
    static_assert(std::variant_size_v<Var> == std::size(DescribeUnion<U>::names),
                  "one name per alternative");
    return read_variant_at(index, held, out.value,
                           std::make_index_sequence<std::variant_size_v<Var>>{});
}

template <class U>
void write_union_fields(std::string& out, const U& u, bool& first) {
    write_key(out, DescribeUnion<U>::tag, first);
    write_string(out, DescribeUnion<U>::names[u.value.index()]);
    std::visit(
        [&](const auto& alt) {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            if constexpr (separately_compiled<Alt>)
                Codec<Alt>::write_fields(out, alt, first);
            else if constexpr (described_record<Alt>)
                write_record_fields(out, alt, first);
            else if constexpr (described_union<Alt>)
                write_union_fields(out, alt, first);
        },
        u.value);
}

// Integers convert as serde's primitive visitors do.
template <class I>
ReadStatus number_to_integer(const Number& n, I& out, std::string_view expecting) {
    switch (n.kind) {
        case Number::Kind::u64:
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return vd::fail(invalid_value(Found::integer(n.u), expecting));
            out = static_cast<I>(n.u);
            return {};
        case Number::Kind::i64:
            if constexpr (std::is_unsigned_v<I>) {
                return vd::fail(invalid_value(Found::integer(n.i), expecting));
            } else {
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                    return vd::fail(invalid_value(Found::integer(n.i), expecting));
                out = static_cast<I>(n.i);
                return {};
            }
        case Number::Kind::f64: break;
    }
    return vd::fail(invalid_type(Found::floating(n.f), expecting));
}

float to_f32(double d) noexcept;  // nearest float; beyond the range an infinity
bool number_of(const Value& v, Number& n) noexcept;

template <class I>
struct IntegerCodec {
    static constexpr std::string_view expecting() {
        if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
        else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
        else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
        else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
        else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
        else return "i64";
    }
    static ReadStatus read(Reader& r, I& out) {
        Number n;
        if (auto s = r.read_number(n, expecting()); !s) return s;
        if (auto s = number_to_integer(n, out, expecting()); !s)
            return vd::fail(r.place(std::move(s).error()));
        return {};
    }
    static ReadStatus read(Value& v, I& out) {
        Number n;
        if (!number_of(v, n)) return vd::fail(invalid_type(found(v), expecting()));
        return number_to_integer(n, out, expecting());
    }
    static void write(std::string& out, I v) {
        if constexpr (std::is_unsigned_v<I>)
            write_u64(out, v);
        else
            write_i64(out, v);
    }
};

template <class F>
struct FloatCodec {
    static constexpr std::string_view expecting() {
        return std::is_same_v<F, float> ? "f32" : "f64";
    }
    static F convert(const Number& n) {
        const double d = n.kind == Number::Kind::u64   ? static_cast<double>(n.u)
                         : n.kind == Number::Kind::i64 ? static_cast<double>(n.i)
                                                       : n.f;
        if constexpr (std::is_same_v<F, float>)
            return to_f32(d);
        else
            return d;
    }
    static ReadStatus read(Reader& r, F& out) {
        Number n;
        if (auto s = r.read_number(n, expecting()); !s) return s;
        out = convert(n);
        return {};
    }
    static ReadStatus read(Value& v, F& out) {
        Number n;
        if (!number_of(v, n)) return vd::fail(invalid_type(found(v), expecting()));
        out = convert(n);
        return {};
    }
    static void write(std::string& out, F v) {
        if constexpr (std::is_same_v<F, float>)
            write_f32(out, v);
        else
            write_f64(out, v);
    }
};

}  // namespace detail

// --- built-in codecs --------------------------------------------------------------

template <> struct Codec<std::uint8_t> : detail::IntegerCodec<std::uint8_t> {};
template <> struct Codec<std::uint16_t> : detail::IntegerCodec<std::uint16_t> {};
template <> struct Codec<std::uint32_t> : detail::IntegerCodec<std::uint32_t> {};
template <> struct Codec<std::uint64_t> : detail::IntegerCodec<std::uint64_t> {};
template <> struct Codec<std::int32_t> : detail::IntegerCodec<std::int32_t> {};
template <> struct Codec<std::int64_t> : detail::IntegerCodec<std::int64_t> {};
template <> struct Codec<float> : detail::FloatCodec<float> {};
template <> struct Codec<double> : detail::FloatCodec<double> {};

template <>
struct Codec<bool> {
    static ReadStatus read(Reader& r, bool& out) { return r.read_bool(out); }
    static ReadStatus read(Value& v, bool& out) {
        if (v.kind() != Value::Kind::boolean) return vd::fail(invalid_type(found(v), "a boolean"));
        out = v.as_bool();
        return {};
    }
    static void write(std::string& out, bool v) { write_bool(out, v); }
};

template <>
struct Codec<std::string> {
    static ReadStatus read(Reader& r, std::string& out) { return r.read_string(out); }
    static ReadStatus read(Value& v, std::string& out) {
        if (!v.is_string()) return vd::fail(invalid_type(found(v), "a string"));
        out = std::move(v.as_string());
        return {};
    }
    static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<Value> {
    static ReadStatus read(Reader& r, Value& out) { return r.read_value(out); }
    static ReadStatus read(Value& v, Value& out) {
        out = std::move(v);
        return {};
    }
    static void write(std::string& out, const Value& v) { write_value(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static ReadStatus read(Reader& r, std::optional<T>& out) {
        auto null = r.read_null_if_present();
        if (!null) return vd::fail(std::move(null).error());
        if (*null) {
            out.reset();
            return {};
        }
        return Codec<T>::read(r, out.emplace());
    }
    static ReadStatus read(Value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        return Codec<T>::read(v, out.emplace());
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(out, *v);
        else
            write_null(out);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static ReadStatus read(Reader& r, std::vector<T>& out) {
        const int c = r.peek_ws();
        if (c != '[') {
            if (c < 0) return vd::fail(r.peek_error(msg::eof_value));
            return vd::fail(r.peek_invalid_type("a sequence"));
        }
        return r.array([&]() -> ReadStatus {
            bool first = true;
            for (;;) {
                auto more = r.next_element(first);
                if (!more) return vd::fail(std::move(more).error());
                if (!*more) return {};
                if (auto s = Codec<T>::read(r, out.emplace_back()); !s) return s;
            }
        });
    }
    static ReadStatus read(Value& v, std::vector<T>& out) {
        if (!v.is_array()) return vd::fail(invalid_type(found(v), "a sequence"));
        auto& items = v.as_array();
        // Each buffered element may be two bytes of text ("0,") while T is
        // hundreds: the reservation is bounded in bytes and the vector grows
        // past it only as elements actually read.
        constexpr std::size_t max_reserved_bytes = 64 * 1024;
        out.reserve(std::min(items.size(), std::max<std::size_t>(1, max_reserved_bytes / sizeof(T))));
        for (auto& item : items)
            if (auto s = Codec<T>::read(item, out.emplace_back()); !s) return s;
        return {};
    }
    static void write(std::string& out, const std::vector<T>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            Codec<T>::write(out, v[i]);
        }
        out.push_back(']');
    }
};

namespace detail {

template <class T>
struct RecordCodec {
    using D = Describe<T>;

    static ReadStatus read(Reader& r, T& out) {
        const int c = r.peek_ws();
        if (c == '{') return r.object([&] { return detail::record_map_text(r, out); });
        if constexpr (detail::array_form<T>()) {
            if (c == '[') return r.array([&] { return detail::record_seq_text(r, out); });
            if (c < 0) return vd::fail(r.peek_error(msg::eof_value));
            return vd::fail(r.peek_invalid_type(D::name));
        } else {
            // Read as a generic value would be: brackets entered and closed first.
            return r.reject(D::name);
        }
    }
    static ReadStatus read(Value& v, T& out) { return detail::record_from_value(v, out); }
    static void write(std::string& out, const T& v) {
        out.push_back('{');
        bool first = true;
        detail::write_record_fields(out, v, first);
        out.push_back('}');
    }
    static void write_fields(std::string& out, const T& v, bool& first) {
        detail::write_record_fields(out, v, first);
    }
};

}  // namespace detail

template <described_record T>
struct Codec<T> : detail::RecordCodec<T> {};

// Unit enumerations: a name, or an object with that one key and the value
// null or {}; never a position.
ReadStatus unit_enum_from_value(Value& v, std::span<const std::string_view> names,
                                std::size_t& index);

template <described_enum E>
struct Codec<E> {
    static ReadStatus read(Value& v, E& out) {
        std::size_t index = 0;
        if (auto s = unit_enum_from_value(v, DescribeEnum<E>::names, index); !s) return s;
        out = static_cast<E>(index);
        return {};
    }
    // From text the value is buffered first and then interpreted.
    static ReadStatus read(Reader& r, E& out) {
        Value v;
        if (auto s = r.read_value(v); !s) return s;
        if (auto s = read(v, out); !s) return vd::fail(r.place(std::move(s).error()));
        return {};
    }
    static void write(std::string& out, E v) {
        write_string(out, DescribeEnum<E>::names[static_cast<std::size_t>(v)]);
    }
};

namespace detail {

template <class U>
struct UnionCodec {
    using D = DescribeUnion<U>;

    // Tag separation happens in the text; the variant is then read from what
    // was held, so its errors are unplaced and surface in the caller.
    static ReadStatus read(Reader& r, U& out) {
        std::size_t index = 0;
        Value held;
        if (auto s = detail::separate_tag(r, D::tag, D::names, D::name, index, held); !s) return s;
        return detail::read_union_held(index, held, out);
    }
    static ReadStatus read(Value& v, U& out) {
        std::size_t index = 0;
        Value held;
        if (auto s = detail::separate_tag(v, D::tag, D::names, D::name, index, held); !s) return s;
        return detail::read_union_held(index, held, out);
    }
    static void write(std::string& out, const U& u) {
        out.push_back('{');
        bool first = true;
        detail::write_union_fields(out, u, first);
        out.push_back('}');
    }
    static void write_fields(std::string& out, const U& u, bool& first) {
        detail::write_union_fields(out, u, first);
    }
};

// The codec a description gives T, whatever Codec<T> itself is declared as.
template <class T>
using DescribedCodec = std::conditional_t<described_union<T>, UnionCodec<T>, RecordCodec<T>>;

}  // namespace detail

template <described_union U>
struct Codec<U> : detail::UnionCodec<U> {};

template <class T>
void write_fields(std::string& out, const T& v, bool& first) {
    if constexpr (separately_compiled<T>)
        Codec<T>::write_fields(out, v, first);
    else if constexpr (described_union<T>)
        detail::write_union_fields(out, v, first);
    else
        detail::write_record_fields(out, v, first);
}

// How a reader of buffered values takes the tag of a union. The protocol's
// own buffered values (replies, nested replies) name a variant by name or by
// position; a value the desktop's interface passed as a command argument
// names it by name only ("invalid type: integer `0`, expected variant
// identifier"). Everything after the tag reads by the same rules.
enum class TagNames : std::uint8_t { name_or_position, name_only };

template <TagNames Tags, described_union U>
ReadStatus union_from_value(Value& v, U& out) {
    using D = DescribeUnion<U>;
    std::size_t index = 0;
    Value held;
    if (auto s = detail::separate_tag(v, D::tag, D::names, D::name, index, held,
                                      Tags == TagNames::name_or_position);
        !s)
        return s;
    return detail::read_union_held(index, held, out);
}

// Reads the variant `index` of union U from what a tag separation held (for
// tagged forms built by hand, such as the adjacently tagged call).
template <described_union U>
ReadStatus read_union_variant(std::size_t index, Value& held, U& out) {
    return detail::read_union_held(index, held, out);
}

}  // namespace vd::json

// --- description macros --------------------------------------------------------
// Used at global scope, one per described type; inside a record's field list
// `VD_JSON_FIELD(m)` and `VD_JSON_DEFAULTED(m)` name the member `m` of the
// record being described, under its own name as the key.
//
//   VD_JSON_ENUM(ScanKind, "quick", "full", "custom");
//   VD_JSON_RECORD(OpQuery, "struct OpQuery", VD_JSON_FIELD(text), VD_JSON_DEFAULTED(limit));
//   VD_JSON_UNION(SecurityCall, "internally tagged enum SecurityCall", "op", "status", "check_path");

namespace vd::json {
// The names of a description, in order.
template <class... S>
constexpr std::array<std::string_view, sizeof...(S)> names(S... s) {
    return {std::string_view(s)...};
}
}  // namespace vd::json

#define VD_JSON_RECORD(T, NAME, ...)                                    \
    template <>                                                         \
    struct vd::json::Describe<T> {                                      \
        using Self = T;                                                 \
        static constexpr std::string_view name = NAME;                  \
        static constexpr auto fields = ::vd::json::fields(__VA_ARGS__); \
    }
// A record read only from an object: an array fails as a generic value would.
#define VD_JSON_OBJECT_RECORD(T, NAME, ...)                             \
    template <>                                                         \
    struct vd::json::Describe<T> {                                      \
        using Self = T;                                                 \
        static constexpr std::string_view name = NAME;                  \
        static constexpr bool array_form = false;                       \
        static constexpr auto fields = ::vd::json::fields(__VA_ARGS__); \
    }
// TAG is the key of the tag entry; then one name per alternative, in order.
#define VD_JSON_UNION(T, NAME, TAG, ...)                                \
    template <>                                                         \
    struct vd::json::DescribeUnion<T> {                                 \
        static constexpr std::string_view name = NAME;                  \
        static constexpr std::string_view tag = TAG;                    \
        static constexpr auto names = ::vd::json::names(__VA_ARGS__);   \
    }
// One name per enumerator, in order.
#define VD_JSON_ENUM(E, ...)                                            \
    template <>                                                         \
    struct vd::json::DescribeEnum<E> {                                  \
        static constexpr auto names = ::vd::json::names(__VA_ARGS__);   \
    }
#define VD_JSON_FIELD(m) ::vd::json::field(#m, &Self::m)
#define VD_JSON_DEFAULTED(m) ::vd::json::defaulted(#m, &Self::m)

// Separate compilation: VD_JSON_SEPARATE(T) in a header declares T's codec,
// so a record or union that holds T reads and writes it without T's
// description; VD_JSON_SEPARATE_DEFINE(T) in the one unit that sees T's
// description compiles it there. Keeps a large description out of every unit
// that merely contains it.
#define VD_JSON_SEPARATE(T)                                                                  \
    template <>                                                                              \
    struct vd::json::Codec<T> {                                                              \
        static ::vd::json::ReadStatus read(::vd::json::Reader& r, T& out);                   \
        static ::vd::json::ReadStatus read(::vd::json::Value& v, T& out);                    \
        static void write(std::string& out, const T& v);                                     \
        static void write_fields(std::string& out, const T& v, bool& first);                 \
    }
#define VD_JSON_SEPARATE_DEFINE(T)                                                           \
    ::vd::json::ReadStatus vd::json::Codec<T>::read(::vd::json::Reader& r, T& out) {         \
        return ::vd::json::detail::DescribedCodec<T>::read(r, out);                          \
    }                                                                                        \
    ::vd::json::ReadStatus vd::json::Codec<T>::read(::vd::json::Value& v, T& out) {          \
        return ::vd::json::detail::DescribedCodec<T>::read(v, out);                          \
    }                                                                                        \
    void vd::json::Codec<T>::write(std::string& out, const T& v) {                           \
        ::vd::json::detail::DescribedCodec<T>::write(out, v);                                \
    }                                                                                        \
    void vd::json::Codec<T>::write_fields(std::string& out, const T& v, bool& first) {       \
        ::vd::json::detail::DescribedCodec<T>::write_fields(out, v, first);                  \
    }
