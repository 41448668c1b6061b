/*
 * Feeds byte strings to the message decoder and the poll body splitter and checks what survives:
 * input events up to the first fault, chat cut to its limit and made valid UTF-8, and records up
 * to the first that overruns the body. Most inputs are written out by hand; the long input batch
 * and the main poll body come from the library's encoders, so they also tie encoder and decoder
 * together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vd/remote/protocol.hpp"

namespace vd::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An undecodable message and one that is not an input batch both give an empty list, so an empty
// expectation does not tell them apart.
std::vector<InputEvent> events_of(const Bytes& message) {
    auto decoded = decode_assist_message(message);
    if (!decoded) return {};
    auto* batch = std::get_if<InputBatch>(&*decoded);
    return batch ? batch->events : std::vector<InputEvent>{};
}

TEST(InputMessage, ReadsEventsUntilTheFirstFault) {
    struct Case {
        const char* what;
        Bytes message;
        std::vector<InputEvent> events;
    };
    // Numbers are big-endian: 0x01 0x00 reads as 256, and the wheel's 0xFF 0x88 as the signed
    // value -120.
    const std::vector<Case> cases = {
        {"move then left press", {0x20, 0x01, 0x00, 0x02, 0x00, 0x21, 0x00, 0x01},
         {Move{256, 512}, Button{0, true}}},
        {"every kind", {0x22, 0xFF, 0x88, 0x23, 0x00, 0x41, 0x00, 0x24, 0x00, 0xE9, 0x21, 0x02, 0x07},
         {Wheel{-120}, Key{0x41, false}, Char{0xE9}, Button{2, true}}},
        {"unknown type after the first", {0x20, 0, 1, 0, 2, 0x25, 0, 0}, {Move{1, 2}}},
        {"button above 2 first", {0x21, 0x03, 0x01}, {}},
        {"short payload", {0x20, 0, 1, 0, 2, 0x23, 0x00}, {Move{1, 2}}},
        {"first type in range but unknown", {0x2A, 0, 0}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(events_of(c.message), c.events) << c.what;
}

TEST(InputMessage, ReplaysAtMost256Events) {
    std::vector<InputEvent> moves(300, Move{7, 9});
    auto events = events_of(encode_input_message(moves));
    EXPECT_EQ(events.size(), 256u);
}

TEST(AssistMessage, KeyframeChatAndIgnoredMessages) {
    // The byte after the keyframe type is ignored.
    EXPECT_EQ(decode_assist_message(Bytes{0x10, 0x99}), AssistMessage(KeyframeRequest{}));
    EXPECT_FALSE(decode_assist_message(Bytes{}));
    EXPECT_FALSE(decode_assist_message(Bytes{0x01, 0x00}));
    EXPECT_FALSE(decode_assist_message(Bytes{0x31, 'h'}));

    Bytes chat{0x30};
    chat.insert(chat.end(), 3000, 'z');
    EXPECT_EQ(decode_assist_message(chat), AssistMessage(ChatLine{std::string(2000, 'z')}));

    // "é" cut in half by the limit, and a stray byte, read as U+FFFD.
    Bytes cut{0x30};
    // 1999 letters leave room for one byte of the two-byte "é", so the cut at 2000 keeps 0xC3
    // alone. Its replacement takes three bytes, which makes the result 2002 bytes long.
    cut.insert(cut.end(), 1999, 'a');
    cut.insert(cut.end(), {0xC3, 0xA9});
    EXPECT_EQ(decode_assist_message(cut), AssistMessage(ChatLine{std::string(1999, 'a') + "\xEF\xBF\xBD"}));
    EXPECT_EQ(decode_assist_message(Bytes{0x30, 'o', 0xFF, 'k'}), AssistMessage(ChatLine{"o\xEF\xBF\xBDk"}));
}

TEST(PollBody, RecordsUpToTheFirstThatRunsPastTheEnd) {
    Bytes body = encode_poll_body({{0x10}, {}, {0x30, 'h', 'i'}});
    body.insert(body.end(), {0, 0, 0, 10, 1, 2, 3, 4, 5, 6});  // says 10, holds 6
    auto records = split_poll_records(body);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[1].empty());
    EXPECT_EQ(Bytes(records[2].begin(), records[2].end()), (Bytes{0x30, 'h', 'i'}));

    EXPECT_TRUE(split_poll_records(Bytes{0, 0, 0}).empty());
    // A length this large would wrap if added to an offset in 32 bits: 4 + 0xFFFFFFFF gives 3,
    // which looks as if it fits.
    EXPECT_TRUE(split_poll_records(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}).empty());
}

}  // namespace
}  // namespace vd::remote
