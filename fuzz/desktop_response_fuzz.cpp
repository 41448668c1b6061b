// The desktop's response reader on arbitrary bytes: as a whole body, as the
// reply inside an envelope, and as a buffered value; the same bytes as a
// command's call argument. Whatever reads must render, write and read back
// to the same value; whatever does not read gives a text, never a crash.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vd/desktop/codec.hpp"
#include "vd/ipc/codec.hpp"
#include "vd/json/reader.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void accepted(const vd::ipc::Response& response) {
    check(!vd::desktop::reply_debug(response.reply).empty());
    // A float beyond the f32 range reads as an infinity, which is written
    // as null and then no longer reads; everything else comes back equal.
    auto again = vd::desktop::read_response(vd::ipc::response_text(response.id, response.reply));
    if (again) check(*again == response);
}

void read_body(std::string_view body) {
    auto response = vd::desktop::read_response(body);
    if (response)
        accepted(*response);
    else
        check(!response.error().empty());
}

constexpr std::array<std::string_view, 8> commands{
    "server", "manage", "history", "support", "security", "recover", "uninstall", "advanced_apply"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    read_body(bytes);

    std::string wrapped = R"({"id":1,"reply":)";
    wrapped.append(bytes).push_back('}');
    read_body(wrapped);

    // The reply from a buffered value, as a stored or relayed reply would be.
    if (auto value = vd::json::parse(bytes)) {
        auto reply = vd::ipc::read_reply(*value);
        if (reply) check(!vd::desktop::reply_debug(*reply).empty());
    }

    // The bytes as the call argument of a command that carries one.
    const std::string_view command = commands[size % commands.size()];
    std::string args = command == "advanced_apply" ? R"({"action":)" : R"({"call":)";
    args.append(bytes).push_back('}');
    auto call = vd::desktop::read_command_call(command, args);
    if (call) {
        std::string body;
        vd::desktop::write_request(vd::ipc::Request{1, *call}, body);
        auto request = vd::ipc::read_request(body);
        check(request.has_value() && request->call == *call);
    } else {
        check(!call.error().empty());
    }
    return 0;
}
