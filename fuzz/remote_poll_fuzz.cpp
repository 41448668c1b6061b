// A poll reply's body as the server sends it: records, input messages, chat
// lines, anything. Nothing may crash the agent, a batch never holds more
// than 256 events and a chat line is valid UTF-8 from at most 2000 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vd/base/utf8.hpp"
#include "vd/remote/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vd::remote;
    std::span<const std::uint8_t> body(data, size);
    for (auto record : split_poll_records(body)) {
        if (record.data() < body.data() || record.data() + record.size() > body.data() + body.size()) std::abort();
        auto message = decode_assist_message(record);
        if (!message) continue;
        if (auto* batch = std::get_if<InputBatch>(&*message)) {
            if (batch->events.empty() || batch->events.size() > kInputBatchLimit) std::abort();
            // What was read encodes back to the bytes it came from.
            auto again = encode_input_message(batch->events);
            if (again.size() > record.size() || !std::equal(again.begin(), again.end(), record.begin())) {
                // Button's "down" byte reads any non-zero value as pressed.
                auto redecoded = decode_assist_message(again);
                if (!redecoded || std::get<InputBatch>(*redecoded).events != batch->events) std::abort();
            }
        } else if (auto* chat = std::get_if<ChatLine>(&*message)) {
            if (!vd::is_valid_utf8(chat->text) || chat->text.size() > kChatLineLimit * 3) std::abort();
        }
    }
    return 0;
}
