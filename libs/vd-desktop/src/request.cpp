// Requests and responses on the desktop side: the same descriptions as the
// service's, so the texts agree by construction.

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include "direct_read.hpp"
#include "vd/desktop/codec.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/ipc/describe/messages.hpp"

namespace vd::desktop {

void write_request(const ipc::Request& request, std::string& out) {
    ipc::write_request(request, out);
}

namespace {

using DirectReader = bool (*)(json::Reader&, ipc::Reply&);

constexpr std::array<std::string_view, 1> reply_tag{"type"};

template <std::size_t I>
bool read_alternative_direct(json::Reader& r, ipc::Reply& reply) {
    auto& alt = reply.value.template emplace<I>();
    using Alt = std::remove_cvref_t<decltype(alt)>;
    if constexpr (std::is_empty_v<Alt>)
        return detail::drop_pairs_after_tag(r, reply_tag);
    else
        return detail::read_payload_after_tag(r, alt, reply_tag);
}

template <std::size_t... I>
constexpr auto direct_readers(std::index_sequence<I...>) {
    return std::array<DirectReader, sizeof...(I)>{&read_alternative_direct<I>...};
}
constexpr auto reply_readers =
    direct_readers(std::make_index_sequence<std::variant_size_v<decltype(ipc::Reply::value)>>{});

bool read_reply_direct(json::Reader& r, ipc::Reply& reply) {
    if (r.peek_ws() != '{') return false;
    auto s = r.object([&]() -> json::ReadStatus {
        bool first = true;
        std::string_view key;
        auto more = r.next_key(first, key);
        if (!more || !*more || key != "type" || !r.colon()) return vd::fail(json::ReadError{});
        auto index = r.read_variant_name(json::DescribeUnion<ipc::Reply>::names);
        if (!index || !reply_readers[*index](r, reply)) return vd::fail(json::ReadError{});
        return {};
    });
    return s.has_value();
}

// The deepest nesting of arrays and objects in a well-formed JSON text.
int nesting_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The service's own form: {"id":N,"reply":{"type":...}} with the tags first.
std::optional<ipc::Response> read_response_direct(std::string_view body) {
    json::Reader r(body);
    if (r.peek_ws() != '{') return std::nullopt;
    ipc::Response response;
    bool have_id = false;
    std::string_view reply_text;
    bool reply_skipped = false;
    auto s = r.object([&]() -> json::ReadStatus {
        bool first = true;
        std::string_view key;
        for (;;) {
            auto more = r.next_key(first, key);
            if (!more) return vd::fail(std::move(more).error());
            if (!*more) return {};
            const bool is_id = key == "id", is_reply = key == "reply";
            if ((is_id && have_id) || (is_reply && !reply_text.empty()))
                return vd::fail(json::ReadError{});
            VD_TRYV(r.colon());
            if (is_id) {
                VD_TRYV(json::Codec<std::uint64_t>::read(r, response.id));
                have_id = true;
            } else if (is_reply) {
                r.peek_ws();
                const std::size_t begin = r.offset();
                const std::uint64_t skipped = r.skipped_values();
                if (!read_reply_direct(r, response.reply)) return vd::fail(json::ReadError{});
                reply_text = body.substr(begin, r.offset() - begin);
                reply_skipped = r.skipped_values() != skipped;
            } else {
                VD_TRYV(r.skip_value());
            }
        }
    });
    if (!s || !have_id || reply_text.empty() || !r.finish()) return std::nullopt;
    // Values a record skips (keys it does not know) spend no nesting budget,
    // as they do when the reply is buffered: one that deep reads the exact way.
    if (reply_skipped && 1 + nesting_depth(reply_text) >= json::Reader::nesting_budget - 1)
        return std::nullopt;
    return response;
}

}  // namespace

vd::Result<ipc::Response, std::string> read_response(std::string_view body) {
    if (auto fast = read_response_direct(body)) return std::move(*fast);
    // The exact way: the envelope and the reply's tag from the text, the rest
    // of the reply buffered once and its payload read from there, so a
    // payload's error carries the place behind the reply (and the response's
    // closing brace).
    auto response = ipc::read_response(body);
    if (!response) return vd::fail(response.error().text());
    return std::move(*response);
}

}  // namespace vd::desktop
