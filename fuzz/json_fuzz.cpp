// Arbitrary bytes through the JSON engine: as a buffered value and as a
// described record (from text and from the buffered value). Whatever reads
// must write back to a text that reads to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vd/json/json.hpp"

namespace fuzz {

// The enumerators stand in the same order as the strings in DescribeEnum below, so a mode added,
// removed or moved here needs the same change there.
enum class Mode : std::uint8_t { deleted, deep, partitions };

struct Filter {
    std::optional<std::string> text;
    std::optional<std::uint64_t> from;
    std::uint32_t offset = 0;
    std::uint32_t limit = 50;
    // Equality compares member by member. round_trip compares whole messages, so each type nested
    // in Message needs its own operator, or the defaulted one in Message would be deleted and the
    // comparison would not compile.
    bool operator==(const Filter&) const = default;
};

struct Op {
    // Carries no fields, so all its values are equal. As the first alternative of the variant it
    // is also what a default-constructed Op holds.
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Start {
        Mode mode = Mode::deleted;
        std::vector<std::string> ids;
        bool same_drive = false;
        bool operator==(const Start&) const = default;
    };
    struct Page {
        Filter filter;
        std::optional<std::int64_t> delta;
        bool operator==(const Page&) const = default;
    };
    // The order matches names in DescribeUnion: index 0 is "status", 1 is "start" and 2 is "page".
    std::variant<Status, Start, Page> value;
    bool operator==(const Op&) const = default;
};

struct Message {
    std::uint64_t id = 0;
    Op op;
    bool operator==(const Message&) const = default;
};

}  // namespace fuzz

namespace vd::json {
template <>
struct DescribeEnum<fuzz::Mode> {
    static constexpr std::array<std::string_view, 3> names{"deleted", "deep", "partitions"};
};
template <>
struct Describe<fuzz::Filter> {
    using T = fuzz::Filter;
    static constexpr std::string_view name = "struct Filter";
    static constexpr auto fields = json::fields(field("text", &T::text), field("from", &T::from),
                                                defaulted("offset", &T::offset),
                                                defaulted("limit", &T::limit));
};
template <>
struct Describe<fuzz::Op::Start> {
    using T = fuzz::Op::Start;
    static constexpr std::string_view name = "struct variant Op::Start";
    static constexpr auto fields = json::fields(field("mode", &T::mode), field("ids", &T::ids),
                                                defaulted("same_drive", &T::same_drive));
};
template <>
struct Describe<fuzz::Op::Page> {
    using T = fuzz::Op::Page;
    static constexpr std::string_view name = "struct variant Op::Page";
    static constexpr auto fields = json::fields(field("filter", &T::filter), field("delta", &T::delta));
};
template <>
struct DescribeUnion<fuzz::Op> {
    static constexpr std::string_view name = "internally tagged enum Op";
    // Message calls its own field "op" as well, so the word is used at two levels: for the member
    // holding the union, and for the tag within it.
    static constexpr std::string_view tag = "op";
    static constexpr std::array<std::string_view, 3> names{"status", "start", "page"};
};
template <>
struct Describe<fuzz::Message> {
    using T = fuzz::Message;
    static constexpr std::string_view name = "struct Message";
    static constexpr auto fields = json::fields(field("id", &T::id), field("op", &T::op));
};
}  // namespace vd::json

namespace {

// Aborts in every build, whereas an assert would vanish under NDEBUG and let a broken property
// pass unnoticed.
void check(bool ok) {
    if (!ok) std::abort();
}

// Takes a value that has already been read, so its own text must be accepted again: a failed
// second read aborts just as a differing value does.
template <class T>
void round_trip(const T& v) {
    const std::string text = vd::json::to_string(v);
    auto again = vd::json::read<T>(text);
    check(again.has_value() && *again == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto value = vd::json::parse(text)) {
        std::string written;
        vd::json::write_value(written, *value);
        auto reread = vd::json::parse(written);
        check(reread.has_value() && *reread == *value);
        // Moving out of the buffered value is possible only now that the comparison with reread is
        // done. A refusal here is no failure, since valid JSON need not describe a Message.
        auto from_value = vd::json::from_value<fuzz::Message>(std::move(*value));
        if (from_value) round_trip(*from_value);
    } else {
        check(!value.error().message.empty());
    }

    // Reads the original bytes directly, whether or not they parsed as a buffered value above. The
    // two routes are each checked alone, not against each other.
    auto message = vd::json::read<fuzz::Message>(text);
    if (message) round_trip(*message);

    // Reading stops at the first error; the text must still be placed sanely.
    if (!message) check(message.error().position.column <= size);
    return 0;
}
