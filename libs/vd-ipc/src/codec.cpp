// The hand-written part of the message codec: the adjacently tagged call with
// its accepted forms, the envelopes and the entry points. Each feature's calls
// and replies are compiled in its own unit (codec_<feature>.cpp, see
// codec_units.hpp); here they are only declared.

#include "vd/ipc/codec.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vd/ipc/describe/messages.hpp"
#include "vd/json/reader.hpp"
#include "vd/json/writer.hpp"

namespace vd::ipc {
namespace {

using json::Reader;
using json::ReadError;
using json::ReadStatus;
using json::Value;
using CallVariant = decltype(Call::value);

// Sizes the three dispatch tables below, so a new alternative in Call gets its entries without a
// change here.
constexpr std::size_t call_count = std::variant_size_v<CallVariant>;

// A name's position is also the index of its alternative in the variant. The assertion compares
// only the counts, so two names in swapped order would still compile and pair a method with the
// wrong parameters.
constexpr const auto& call_names = method_names;
static_assert(call_names.size() == call_count);

constexpr std::string_view call_expectation = "adjacently tagged enum Call";

template <std::size_t I>
using CallAlt = std::variant_alternative_t<I, CallVariant>;

// An alternative without data members takes no parameters. The writer applies the same emptiness
// test, so both directions agree on which methods go without "params".
template <std::size_t I>
constexpr bool is_unit = std::is_empty_v<CallAlt<I>>;

template <std::size_t I>
std::string unit_expectation() {
    return std::string("unit variant Call::").append(method_variant_names[I]);
}

// The parameters of alternative I, straight from the text.
template <std::size_t I>
ReadStatus read_params_text(Reader& r, Call& out) {
    // The alternative is put in place before its parameters are read, so after a failure the call
    // already holds the new method with default or partly read contents.
    auto& alt = out.value.template emplace<I>();
    if constexpr (is_unit<I>) {
        // One character of lookahead is enough to tell null from other values; whatever starts
        // differently is rejected with the name of the unit variant.
        if (r.peek_ws() == 'n') return r.read_null(unit_expectation<I>());
        return r.reject(unit_expectation<I>());
    } else {
        return json::read(r, alt);
    }
}

// The parameters of alternative I from a buffered value; errors unplaced.
template <std::size_t I>
ReadStatus read_params_value(Value& v, Call& out) {
    // Emplacing comes first for unit methods too, since choosing the alternative is all that
    // reading them has to do.
    auto& alt = out.value.template emplace<I>();
    if constexpr (is_unit<I>) {
        if (!v.is_null())
            return vd::fail(json::invalid_type(json::found(v), unit_expectation<I>()));
        return {};
    } else {
        return json::from_value(v, alt);
    }
}

template <std::size_t... I>
constexpr auto text_readers(std::index_sequence<I...>) {
    return std::array<ReadStatus (*)(Reader&, Call&), sizeof...(I)>{&read_params_text<I>...};
}
template <std::size_t... I>
constexpr auto value_readers(std::index_sequence<I...>) {
    return std::array<ReadStatus (*)(Value&, Call&), sizeof...(I)>{&read_params_value<I>...};
}
template <std::size_t... I>
constexpr auto unit_table(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{is_unit<I>...};
}

// These tables are subscripted without a bounds check, so the index must come from a lookup in
// call_names.
constexpr auto params_from_text = text_readers(std::make_index_sequence<call_count>{});
constexpr auto params_from_value = value_readers(std::make_index_sequence<call_count>{});
constexpr auto unit_method = unit_table(std::make_index_sequence<call_count>{});

// The one-key object form of a method, {"ping":null}, after its brace.
json::ReadResult<std::size_t> read_keyed_method(Reader& r) {
    int c = r.peek_ws();
    if (c < 0) return vd::fail(r.peek_error(json::msg::eof_value));
    if (c == '}') return vd::fail(r.peek_error(json::msg::expected_value));
    // An empty object has already failed above, so what is left here is either a quoted key or an
    // error.
    if (c != '"') return vd::fail(r.peek_error(json::msg::key_must_be_string));
    auto index = r.read_variant_name(call_names);
    if (!index) return index;
    if (auto s = r.colon(); !s) return vd::fail(std::move(s).error());
    // The name is accepted only with null beside it: {"ping":null} passes, {"ping":1} does not.
    if (auto s = r.read_null("unit"); !s) return vd::fail(std::move(s).error());
    c = r.peek_ws();
    // The object must close right after the null; a comma and a second key end in an error here.
    if (c == '}') {
        r.eat();
        return index;
    }
    if (c < 0) return vd::fail(r.error(json::msg::eof_object));
    return vd::fail(r.error(json::msg::expected_value));
}

// The value of "method": a name, or an object with the name as its one key.
json::ReadResult<std::size_t> read_method_value(Reader& r) {
    const int c = r.peek_ws();
    if (c == '"') return r.read_variant_name(call_names);
    if (c == '{') {
        // The result is kept in a variable so that leave() also runs when reading the key fails,
        // keeping it paired with enter().
        if (auto s = r.enter(); !s) return vd::fail(std::move(s).error());
        auto index = read_keyed_method(r);
        r.leave();
        return index;
    }
    if (c < 0) return vd::fail(r.peek_error(json::msg::eof_value));
    return vd::fail(r.peek_error(json::msg::expected_value));
}

// Object form; "method" and "params" in either order. Parameters that come
// first are buffered until the method says how to read them.
ReadStatus read_call_object(Reader& r, Call& out) {
    bool first = true;
    std::string_view key;
    // Empty until "method" is seen, which is how the loop knows whether parameters can be read in
    // place or must wait in held.
    std::optional<std::size_t> method;
    bool have_params = false;
    Value held;
    for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return vd::fail(std::move(more).error());
        if (!*more) break;
        if (key == "method") {
            if (method) return vd::fail(json::duplicate_field("method"));
            if (auto s = r.colon(); !s) return s;
            auto index = read_method_value(r);
            if (!index) return vd::fail(std::move(index).error());
            method = *index;
            // For {"params":null,"method":"ping"} the null was buffered in held and is decoded
            // only now, when the index is known.
            if (have_params) {
                if (auto s = params_from_value[*method](held, out); !s) return s;
                // Frees the buffered parameters once they are decoded; have_params stays true, so
                // a second "params" is still a duplicate.
                held = Value();
            }
        } else if (key == "params") {
            if (have_params) return vd::fail(json::duplicate_field("params"));
            if (auto s = r.colon(); !s) return s;
            // With the method known, the text is read straight into the call and no intermediate
            // value is built.
            ReadStatus s = method ? params_from_text[*method](r, out) : r.read_value(held);
            if (!s) return s;
            have_params = true;
        } else {
            // Unknown keys are passed over, not refused, but their value must still be consumed to
            // reach the next key.
            if (auto s = r.colon(); !s) return s;
            if (auto s = r.skip_value(); !s) return s;
        }
    }
    // Checked before the parameters, so an object lacking both keys reports "method".
    if (!method) return vd::fail(json::missing_field("method"));
    if (!have_params) {
        // {"method":"ping"} is complete for a unit method; a method with parameters must name
        // them, even if they could all be defaulted.
        if (!unit_method[*method]) return vd::fail(json::missing_field("params"));
        Value null;
        // Going through the table with a null sets the alternative in the call, which has not
        // happened yet on this path.
        return params_from_value[*method](null, out);
    }
    return {};
}

// Array form: [method, params]; unit methods need their null too.
ReadStatus read_call_array(Reader& r, Call& out) {
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return vd::fail(std::move(more).error());
    // The length in the error is the number of elements found: 0 for [], and 1 below for ["ping"].
    if (!*more) return vd::fail(json::invalid_length(0, call_expectation));
    auto index = r.read_variant_name(call_names);
    if (!index) return vd::fail(std::move(index).error());
    more = r.next_element(first);
    if (!more) return vd::fail(std::move(more).error());
    if (!*more) return vd::fail(json::invalid_length(1, call_expectation));
    return params_from_text[*index](r, out);
}

// Buffered counterpart of read_method_value. An object with exactly one key is taken as name and
// null; everything else, including empty or larger objects, goes to the general lookup, which
// accepts or refuses it.
json::ReadResult<std::size_t> method_from_value(const Value& v) {
    if (v.is_object() && v.as_object().size() == 1) {
        const auto& m = v.as_object()[0];
        auto index = json::variant_from_name(m.key, call_names);
        if (!index) return index;
        if (!m.value.is_null()) return vd::fail(json::invalid_type(json::found(m.value), "unit"));
        return index;
    }
    return json::variant_from_value(v, call_names);
}

}  // namespace

json::ReadResult<std::size_t> call_method_from_str(std::string_view name) {
    return json::variant_from_name(name, call_names);
}

vd::Result<Request, json::ReadError> read_request(std::string_view body) {
    return json::read<Request>(body);
}

// The reference must hold a value: a valueless variant has an index outside the table.
std::string_view method_name(const Call& call) {
    return call_names[call.value.index()];
}
void write_request(const Request& request, std::string& out) {
    json::write(out, request);
}

void write_reply(const Reply& reply, std::string& out) {
    json::write(out, reply);
}

// Appends to out without clearing it, so a caller that reuses the buffer must clear it first. The
// envelope is written by hand around the reply, which avoids building a Response just to serialise
// it.
void write_response(std::uint64_t id, const Reply& reply, std::string& out) {
    out.append("{\"id\":");
    json::write_u64(out, id);
    out.append(",\"reply\":");
    json::write(out, reply);
    out.push_back('}');
}

std::string response_text(std::uint64_t id, const Reply& reply) {
    std::string out;
    out.reserve(128);
    write_response(id, reply, out);
    return out;
}

// Decodes into a local, so a failure returns the error alone and no half-read reply.
json::ReadResult<Reply> read_reply(json::Value& value) {
    Reply reply;
    if (auto s = json::from_value(value, reply); !s) return vd::fail(std::move(s).error());
    return reply;
}

json::ReadResult<Response> read_response(std::string_view text) {
    return json::read<Response>(text);
}

}  // namespace vd::ipc

VD_JSON_SEPARATE_DEFINE(vd::ipc::Request)
VD_JSON_SEPARATE_DEFINE(vd::ipc::Reply)
VD_JSON_SEPARATE_DEFINE(vd::ipc::Response)

namespace vd::json {

// The first character after white space selects the form: a brace for the tagged object, a bracket
// for the pair. End of input is reported apart from a value of the wrong type.
ReadStatus Codec<vd::ipc::Call>::read(Reader& r, vd::ipc::Call& out) {
    const int c = r.peek_ws();
    if (c == '{') return r.object([&] { return vd::ipc::read_call_object(r, out); });
    if (c == '[') return r.array([&] { return vd::ipc::read_call_array(r, out); });
    if (c < 0) return vd::fail(r.peek_error(msg::eof_value));
    return vd::fail(r.peek_invalid_type(vd::ipc::call_expectation));
}

// A call held as a buffered value (a call inside a stored document, say):
// the same forms, the method also by position as for every buffered name.
ReadStatus Codec<vd::ipc::Call>::read(Value& v, vd::ipc::Call& out) {
    using namespace vd::ipc;
    // All members are already in memory, so the loop only locates the two keys and decoding waits
    // until after it; their order makes no difference.
    if (v.is_object()) {
        std::optional<std::size_t> method;
        Value* params = nullptr;
        for (auto& m : v.as_object()) {
            if (m.key == "method") {
                if (method) return vd::fail(duplicate_field("method"));
                auto index = method_from_value(m.value);
                if (!index) return vd::fail(std::move(index).error());
                method = *index;
            } else if (m.key == "params") {
                if (params) return vd::fail(duplicate_field("params"));
                // Points into v, so the object must not be changed before the parameters are
                // decoded.
                params = &m.value;
            }
        }
        if (!method) return vd::fail(missing_field("method"));
        if (!params && !unit_method[*method]) return vd::fail(missing_field("params"));
        Value null;
        // Both arms are lvalues of the same type, so the reader gets a reference to the stored
        // parameters, not a copy.
        return params_from_value[*method](params ? *params : null, out);
    }
    if (v.is_array()) {
        auto& items = v.as_array();
        // Too short and too long differ only in what the error says was expected; exactly two
        // elements pass.
        if (items.size() < 2) return vd::fail(invalid_length(items.size(), call_expectation));
        if (items.size() > 2)
            return vd::fail(invalid_length(items.size(), elements_in_sequence(2)));
        auto index = variant_from_value(items[0], call_names);
        if (!index) return vd::fail(std::move(index).error());
        return params_from_value[*index](items[1], out);
    }
    return vd::fail(invalid_type(found(v), call_expectation));
}

// Writes only the object form, with "method" first, so read_call_object can decode the parameters
// without buffering them.
void Codec<vd::ipc::Call>::write(std::string& out, const vd::ipc::Call& call) {
    out.append("{\"method\":");
    write_string(out, vd::ipc::method_name(call));
    std::visit(
        [&](const auto& alt) {
            // Unit methods leave "params" out, giving {"method":"ping"}, which both readers
            // accept.
            if constexpr (!std::is_empty_v<std::remove_cvref_t<decltype(alt)>>) {
                out.append(",\"params\":");
                json::write(out, alt);
            }
        },
        call.value);
    out.push_back('}');
}

}  // namespace vd::json
