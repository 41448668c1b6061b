/*
 * Translates between raw bytes and the typed messages of a remote session, with 16- and 32-bit
 * numbers stored high byte first. A poll body is a row of records, each a 4-byte length and that
 * many bytes: encode_poll_body writes it and split_poll_records cuts it up again.
 * decode_assist_message reads one message, and encode_input_message writes events in the layout
 * decode_input reads. No state is kept between calls.
 */
#include "vd/remote/protocol.hpp"

#include "vd/base/utf8.hpp"

namespace vd::remote {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Invalid sequences, also one cut by the byte limit, read as U+FFFD.
std::string chat_text(std::span<const std::uint8_t> bytes) {
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads events from the front until the bytes end, the batch is full or an event can't be read.
// Events before a bad one are kept; the rest is dropped, because an unknown type gives no length
// to skip by.
std::optional<AssistMessage> decode_input(std::span<const std::uint8_t> m) {
    InputBatch batch;
    std::size_t i = 0;
    while (i < m.size() && batch.events.size() < kInputBatchLimit) {
        const std::uint8_t type = m[i];
        const std::uint8_t* p = m.data() + i + 1;
        const std::size_t left = m.size() - i - 1;
        auto need = [&](std::size_t n) { return left >= n; };
        // Type byte plus four of payload: 01 2C 00 C8 after the type gives x 300 and y 200, and i
        // moves on by 5.
        if (type == kEvMove && need(4)) {
            batch.events.emplace_back(Move{be16(p), be16(p + 2)});
            i += 5;
        } else if (type == kEvButton && need(2) && p[0] <= 2) {
            batch.events.emplace_back(Button{p[0], p[1] != 0});
            i += 3;
        } else if (type == kEvWheel && need(2)) {
            // The cast brings the sign back: FF 88 is 65416 unsigned and -120 as a wheel delta.
            batch.events.emplace_back(Wheel{static_cast<std::int16_t>(be16(p))});
            i += 3;
        } else if (type == kEvKey && need(3)) {
            batch.events.emplace_back(Key{be16(p), p[2] != 0});
            i += 4;
        } else if (type == kEvChar && need(2)) {
            batch.events.emplace_back(Char{be16(p)});
            i += 3;
        } else {
            break;  // an unknown type, a short payload or a button above 2
        }
    }
    if (batch.events.empty()) return std::nullopt;
    return AssistMessage{std::move(batch)};
}

}  // namespace

std::optional<AssistMessage> decode_assist_message(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::uint8_t first = bytes[0];
    if (first == kMsgKeyframeRequest) return AssistMessage{KeyframeRequest{}};
    if (first == kMsgChat) {
        auto text = bytes.subspan(1);
        if (text.size() > kChatLineLimit) text = text.first(kChatLineLimit);
        return AssistMessage{ChatLine{chat_text(text)}};
    }
    // The first byte is passed on too, since it is already the type of the first event: a batch
    // has no header of its own.
    if (first >= 0x20 && first <= 0x2F) return decode_input(bytes);
    return std::nullopt;
}

// The spans point into `body`, which must outlive them. A zero length yields an empty record,
// which decode_assist_message answers with nullopt.
std::vector<std::span<const std::uint8_t>> split_poll_records(std::span<const std::uint8_t> body) {
    std::vector<std::span<const std::uint8_t>> records;
    std::size_t i = 0;
    while (body.size() - i >= 4) {
        const std::uint64_t n = (std::uint64_t{body[i]} << 24) | (std::uint64_t{body[i + 1]} << 16) |
                                (std::uint64_t{body[i + 2]} << 8) | body[i + 3];
        i += 4;
        // Compared with what is left, so a huge length can't overflow a sum. A record cut short
        // ends the split, and the whole ones before it are still returned.
        if (n > body.size() - i) break;
        records.push_back(body.subspan(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
    }
    return records;
}

// Puts no limit on the count, while decode_input stops at kInputBatchLimit: events beyond it in
// one message are not decoded.
std::vector<std::uint8_t> encode_input_message(std::span<const InputEvent> events) {
    std::vector<std::uint8_t> out;
    for (const auto& ev : events) {
        if (const auto* m = std::get_if<Move>(&ev)) {
            out.push_back(kEvMove);
            put16(out, m->x);
            put16(out, m->y);
        } else if (const auto* b = std::get_if<Button>(&ev)) {
            out.insert(out.end(), {kEvButton, b->button, static_cast<std::uint8_t>(b->down ? 1 : 0)});
        } else if (const auto* w = std::get_if<Wheel>(&ev)) {
            out.push_back(kEvWheel);
            put16(out, static_cast<std::uint16_t>(w->delta));
        } else if (const auto* k = std::get_if<Key>(&ev)) {
            out.push_back(kEvKey);
            put16(out, k->vk);
            out.push_back(k->down ? 1 : 0);
        } else if (const auto* c = std::get_if<Char>(&ev)) {
            out.push_back(kEvChar);
            put16(out, c->unit);
        }
    }
    return out;
}

std::vector<std::uint8_t> encode_poll_body(const std::vector<std::vector<std::uint8_t>>& messages) {
    std::vector<std::uint8_t> out;
    for (const auto& m : messages) {
        put32(out, static_cast<std::uint32_t>(m.size()));
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

std::vector<std::uint8_t> user_chat_message(std::string_view line) {
    std::vector<std::uint8_t> out;
    out.reserve(line.size() + 1);
    out.push_back(kMsgUserChat);
    out.insert(out.end(), line.begin(), line.end());
    return out;
}

}  // namespace vd::remote
