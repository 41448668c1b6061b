/*
 * Supplies plain aggregates together with the compile-time descriptions that map them to JSON. A
 * record's Describe pairs each key with a member pointer, while DescribeUnion and DescribeEnum
 * list names that are matched to variant alternatives and enumerators by position. A change to a
 * type therefore has to be repeated in its description further down. The descriptions live in the
 * library's namespace as template specialisations, and they must be seen before the first read or
 * write of the type they describe. Memberwise equality lets a test compare a whole record at once.
 */
#pragma once
// Small record types for the tests, shaped like the protocol's kinds of
// records without being them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vd/json/json.hpp"

namespace sample {

// Values run from 0 without gaps because they line up with the name table in DescribeEnum below; a
// new enumerator needs its name at the same place.
enum class Speed : std::uint8_t { quick, full, custom };

// Covers two ways for a key to be left out: optional members, which can record the absence, and
// described-as-defaulted ones, which cannot. A default-constructed Query has offset 0 and limit
// 50.
struct Query {
    std::optional<std::string> text;
    std::optional<std::uint64_t> from;
    std::uint32_t offset = 0;
    std::uint32_t limit = 50;
    // Compares member by member, so an absent text differs from an empty one.
    friend bool operator==(const Query&, const Query&) = default;
};

// The reader tests accept an Item given just "name" and "count": note may be missing because it is
// optional, flag because it is described as defaulted.
struct Item {
    std::string name;
    std::optional<std::string> note;
    std::uint32_t count = 0;
    bool flag = false;  // defaulted
    friend bool operator==(const Item&, const Item&) = default;
};

// Accepts only the object form.
struct Strict {
    std::vector<std::string> tags;
    friend bool operator==(const Strict&, const Strict&) = default;
};

// A struct around the variant gives the union a type of its own for DescribeUnion to be
// specialised on.
struct Cmd {
    // Carries no data, so two Pings always compare equal, and it has no Describe of its own. The
    // operator is still required for the variant's comparison to compile.
    struct Ping {
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Set {
        std::optional<std::string> url;
        friend bool operator==(const Set&, const Set&) = default;
    };
    struct Scan {
        Speed speed = Speed::quick;
        std::optional<std::string> path;
        friend bool operator==(const Scan&, const Scan&) = default;
    };
    // Holds the Query as a member under its own "query" key, which tests a record nested inside an
    // alternative.
    struct List {
        Query query;
        friend bool operator==(const List&, const List&) = default;
    };
    // The order must match the names in DescribeUnion<Cmd>. Ping comes first, so a
    // default-constructed Cmd holds Ping.
    std::variant<Ping, Set, Scan, List> value;
    friend bool operator==(const Cmd&, const Cmd&) = default;
};

struct Envelope {
    std::uint64_t id = 0;
    Cmd cmd;
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct Holder {
    vd::json::Value extra;
    friend bool operator==(const Holder&, const Holder&) = default;
};

// Mixes widths and signs on purpose: small holds 0 to 255, delta is signed 64-bit, and ratio has
// fewer digits than precise.
struct Numbers {
    std::uint8_t small = 0;
    std::int64_t delta = 0;
    float ratio = 0;
    double precise = 0;
    friend bool operator==(const Numbers&, const Numbers&) = default;
};

// A reply-like union whose alternatives carry a record, a nested union and nothing.
struct Usage {
    float cpu_percent = 0;
    std::vector<std::string> paths;
    friend bool operator==(const Usage&, const Usage&) = default;
};
struct Inner {
    struct Done {
        friend bool operator==(const Done&, const Done&) = default;
    };
    std::variant<Done, Usage> value;
    friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
    struct Pong {
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct Error {
        std::string code;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    // Usage can occur here directly or one level down inside Inner. These are different
    // alternatives and do not compare equal, even with the same numbers.
    std::variant<Pong, Usage, Inner, Error> value;
    friend bool operator==(const Outer&, const Outer&) = default;
};

}  // namespace sample

namespace vd::json {

template <>
struct DescribeEnum<sample::Speed> {
    // Indexed by enumerator value, so "full" at 1 is Speed::full. Raising the size without adding
    // a name would still compile and leave an empty name at the end.
    static constexpr std::array<std::string_view, 3> names{"quick", "full", "custom"};
};

template <>
struct Describe<sample::Query> {
    using T = sample::Query;
    static constexpr std::string_view name = "struct Query";
    // The json:: prefix is needed: inside this initialiser a plain "fields" already means the
    // member being declared, not the function.
    static constexpr auto fields = json::fields(field("text", &T::text), field("from", &T::from),
                                                defaulted("offset", &T::offset),
                                                defaulted("limit", &T::limit));
};

template <>
struct Describe<sample::Item> {
    using T = sample::Item;
    static constexpr std::string_view name = "struct Item";
    static constexpr auto fields = json::fields(field("name", &T::name), field("note", &T::note),
                                                field("count", &T::count),
                                                defaulted("flag", &T::flag));
};

template <>
struct Describe<sample::Strict> {
    using T = sample::Strict;
    static constexpr std::string_view name = "struct variant Top::Strict";
    // The one description here that sets array_form; the other records leave it out.
    static constexpr bool array_form = false;
    static constexpr auto fields = json::fields(field("tags", &T::tags));
};

template <>
struct Describe<sample::Cmd::Set> {
    using T = sample::Cmd::Set;
    static constexpr std::string_view name = "struct variant Cmd::Set";
    // The "op" tag is not listed among the fields, as it belongs to DescribeUnion<Cmd>.
    static constexpr auto fields = json::fields(field("url", &T::url));
};

template <>
struct Describe<sample::Cmd::Scan> {
    using T = sample::Cmd::Scan;
    static constexpr std::string_view name = "struct variant Cmd::Scan";
    // Speed is described with field(), not defaulted(), even though the struct gives it an initial
    // value.
    static constexpr auto fields = json::fields(field("speed", &T::speed), field("path", &T::path));
};

template <>
struct Describe<sample::Cmd::List> {
    using T = sample::Cmd::List;
    static constexpr std::string_view name = "struct variant Cmd::List";
    static constexpr auto fields = json::fields(field("query", &T::query));
};

template <>
struct DescribeUnion<sample::Cmd> {
    static constexpr std::string_view name = "internally tagged enum Cmd";
    static constexpr std::string_view tag = "op";
    // Matched by position to Ping, Set, Scan, List: "scan" at index 2 stands for the third
    // alternative. Reordering one list without the other would still compile but pair names with
    // the wrong types.
    static constexpr std::array<std::string_view, 4> names{"ping", "set", "scan", "list"};
};

template <>
struct Describe<sample::Envelope> {
    using T = sample::Envelope;
    static constexpr std::string_view name = "struct Envelope";
    static constexpr auto fields = json::fields(field("id", &T::id), field("cmd", &T::cmd));
};

template <>
struct Describe<sample::Holder> {
    using T = sample::Holder;
    static constexpr std::string_view name = "struct Holder";
    static constexpr auto fields = json::fields(defaulted("extra", &T::extra));
};

template <>
struct Describe<sample::Numbers> {
    using T = sample::Numbers;
    static constexpr std::string_view name = "struct Numbers";
    static constexpr auto fields =
        json::fields(defaulted("small", &T::small), defaulted("delta", &T::delta),
                     defaulted("ratio", &T::ratio), defaulted("precise", &T::precise));
};

template <>
struct Describe<sample::Usage> {
    using T = sample::Usage;
    static constexpr std::string_view name = "struct Usage";
    static constexpr auto fields =
        json::fields(field("cpu_percent", &T::cpu_percent), field("paths", &T::paths));
};

template <>
struct DescribeUnion<sample::Inner> {
    static constexpr std::string_view name = "internally tagged enum Inner";
    // Differs from Outer's "type", so the two tags stay distinct when an Inner is carried by an
    // Outer.
    static constexpr std::string_view tag = "kind";
    static constexpr std::array<std::string_view, 2> names{"done", "usage"};
};

template <>
struct Describe<sample::Outer::Error> {
    using T = sample::Outer::Error;
    static constexpr std::string_view name = "struct variant Outer::Error";
    static constexpr auto fields = json::fields(field("code", &T::code), field("message", &T::message));
};

template <>
struct DescribeUnion<sample::Outer> {
    static constexpr std::string_view name = "internally tagged enum Outer";
    static constexpr std::string_view tag = "type";
    // "usage" also appears in Inner's list; each union looks names up in its own array, so they do
    // not clash.
    static constexpr std::array<std::string_view, 4> names{"pong", "usage", "inner", "error"};
};

}  // namespace vd::json
