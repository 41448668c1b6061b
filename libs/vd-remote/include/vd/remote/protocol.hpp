#pragma once
// The assistance wire: the records of a poll reply, the technician's messages
// (keyframe requests, input, chat) and the agent's chat line. Decoding never
// fails: what cannot be read is left out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vd/remote/devices.hpp"

namespace vd::remote {

inline constexpr std::size_t kPollBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kChatLineLimit = 2000;   // bytes of a technician's line
inline constexpr std::size_t kInputBatchLimit = 256;  // events replayed per message

inline constexpr std::uint8_t kMsgFrame = 0x01;
inline constexpr std::uint8_t kMsgKeyframeRequest = 0x10;
inline constexpr std::uint8_t kEvMove = 0x20;
inline constexpr std::uint8_t kEvButton = 0x21;
inline constexpr std::uint8_t kEvWheel = 0x22;
inline constexpr std::uint8_t kEvKey = 0x23;
inline constexpr std::uint8_t kEvChar = 0x24;
inline constexpr std::uint8_t kMsgChat = 0x30;
inline constexpr std::uint8_t kMsgUserChat = 0x31;

struct KeyframeRequest {
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
struct InputBatch {
    std::vector<InputEvent> events;  // 1 to 256, in message order
    friend bool operator==(const InputBatch&, const InputBatch&) = default;
};
struct ChatLine {
    std::string text;  // valid UTF-8
    friend bool operator==(const ChatLine&, const ChatLine&) = default;
};
using AssistMessage = std::variant<KeyframeRequest, InputBatch, ChatLine>;

// One message of the server; nothing for a message that is ignored.
std::optional<AssistMessage> decode_assist_message(std::span<const std::uint8_t> bytes);

// The messages of a poll body, in order: each a 32-bit big-endian length and
// that many bytes. A record running past the end ends the list.
std::vector<std::span<const std::uint8_t>> split_poll_records(std::span<const std::uint8_t> body);

// The technician's side, for peers and tests: one input message, and a poll
// body made of records.
std::vector<std::uint8_t> encode_input_message(std::span<const InputEvent> events);
std::vector<std::uint8_t> encode_poll_body(const std::vector<std::vector<std::uint8_t>>& messages);

// The user's chat line as it is pushed: 0x31 and the line's bytes.
std::vector<std::uint8_t> user_chat_message(std::string_view line);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vd::remote
