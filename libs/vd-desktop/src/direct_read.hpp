#pragma once
// The quick way of reading a reply the service wrote: its payload straight
// from the text, when "type" (and a nested reply's "kind") come first, as the
// service writes them, instead of buffering the reply first. It takes only
// what the exact way (ipc::read_response) takes, and with the same values;
// anything else, every fault included, sends the caller to the exact way,
// which alone gives the failure texts and their positions.
//
// The payload readers are instantiated in their feature's unit
// (text_<feature>.cpp, VD_DESKTOP_DIRECT_PAYLOAD).

#include <span>
#include <string_view>

#include "vd/json/reader.hpp"

namespace vd::desktop::detail {

// The pairs of an object after its tag pair(s), into P: a record's fields, or
// a nested reply's own tag and then its variant. A pair whose key is one of
// `tags` (a tag given twice) fails. False: read it the exact way.
template <class P>
bool read_payload_after_tag(json::Reader& r, P& out, std::span<const std::string_view> tags);

// The pairs left in an object whose variant carries no data: read (as the
// exact way buffers them) and dropped.
bool drop_pairs_after_tag(json::Reader& r, std::span<const std::string_view> tags);

}  // namespace vd::desktop::detail

#ifdef VD_DESKTOP_DIRECT_DEFINITION
#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "vd/json/describe.hpp"

namespace vd::desktop::detail {

inline bool is_tag(std::string_view key, std::span<const std::string_view> tags) {
    for (auto t : tags)
        if (key == t) return true;
    return false;
}

template <class T>
bool read_fields_after_tag(json::Reader& r, T& out, std::span<const std::string_view> tags) {
    std::uint64_t seen = 0;
    bool first = false;
    std::string_view key;
    json::Value dropped;
    for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return false;
        if (!*more) break;
        if (is_tag(key, tags)) return false;
        bool ok = true;
        const bool matched = json::detail::match_key<T>(key, [&](const auto& f, auto idx) {
            constexpr std::uint64_t bit = std::uint64_t{1} << decltype(idx)::value;
            if (seen & bit) {
                ok = false;
                return;
            }
            seen |= bit;
            ok = r.colon().has_value() &&
                 json::detail::codec_of<decltype(f)>::read(r, out.*(f.member)).has_value();
        });
        if (!matched) ok = r.colon().has_value() && r.read_value(dropped).has_value();
        if (!ok) return false;
    }
    return json::detail::settle(seen, out).has_value();
}

template <class U, std::size_t... I>
bool read_variant_after_tag(json::Reader& r, U& out, std::size_t index,
                            std::span<const std::string_view> tags, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I ? (ok = [&] {
                              auto& alt = out.value.template emplace<I>();
                              using Alt = std::remove_cvref_t<decltype(alt)>;
                              if constexpr (std::is_empty_v<Alt>)
                                  return drop_pairs_after_tag(r, tags);
                              else
                                  return read_fields_after_tag(r, alt, tags);
                          }(),
                          true)
                       : false) ||
           ...);
    return ok;
}

template <class P>
bool read_payload_after_tag(json::Reader& r, P& out, std::span<const std::string_view> tags) {
    if constexpr (json::described_union<P>) {
        using D = json::DescribeUnion<P>;
        bool first = false;
        std::string_view key;
        auto more = r.next_key(first, key);
        if (!more || !*more || key != D::tag || !r.colon()) return false;
        auto index = r.read_variant_name(D::names);
        if (!index) return false;
        // Neither tag may come again in the rest of the object.
        const std::array<std::string_view, 2> both{tags.empty() ? D::tag : tags[0], D::tag};
        return read_variant_after_tag(
            r, out, *index, both,
            std::make_index_sequence<std::variant_size_v<decltype(out.value)>>{});
    } else {
        return read_fields_after_tag(r, out, tags);
    }
}

}  // namespace vd::desktop::detail

#define VD_DESKTOP_DIRECT_PAYLOAD(P)                                               \
    template bool vd::desktop::detail::read_payload_after_tag<P>(                  \
        ::vd::json::Reader&, P&, std::span<const std::string_view>);
#endif
