// The call argument of the commands that pass a sub-call on to the service.
// The interface's argument is a parsed value, not text: its failures carry no
// position, and its tag must name the variant (a position is refused), while
// the variant's fields read by the protocol's own buffered rules.

#include <array>
#include <string>
#include <utility>

#include "vd/desktop/codec.hpp"
#include "sub_call.hpp"
#include "vd/json/reader.hpp"

namespace vd::desktop {
namespace {

using ArgReader = vd::Result<ipc::Call, std::string> (*)(json::Value&);

struct CommandArgument {
    std::string_view command;
    std::string_view argument;
    ArgReader read;
};

constexpr std::array<CommandArgument, 8> command_arguments{{
    {"server", "call", &detail::read_sub_call<ipc::ServerCall>},
    {"manage", "call", &detail::read_sub_call<ipc::ManageCall>},
    {"history", "call", &detail::read_sub_call<ipc::HistoryCall>},
    {"support", "call", &detail::read_sub_call<ipc::SupportCall>},
    {"security", "call", &detail::read_sub_call<ipc::SecurityCall>},
    {"recover", "call", &detail::read_sub_call<ipc::RecoverCall>},
    {"uninstall", "call", &detail::read_sub_call<ipc::UninstallCall>},
    {"advanced_apply", "action", &detail::read_sub_call<ipc::AdvancedAction>},
}};

const CommandArgument* find_command(std::string_view command) {
    for (const auto& c : command_arguments)
        if (c.command == command) return &c;
    return nullptr;
}

// The one text a failed argument gives the interface.
std::string invalid_args(const CommandArgument& c, std::string_view message) {
    std::string out = "invalid args `";
    out.append(c.argument).append("` for command `").append(c.command).append("`: ");
    out.append(message);
    return out;
}

std::string no_call_argument(std::string_view command) {
    return std::string("command ").append(command).append(" takes no call argument");
}

}  // namespace

vd::Result<ipc::Call, std::string> read_command_call(std::string_view command,
                                                     std::string_view args_json) {
    const CommandArgument* c = find_command(command);
    if (!c) return vd::fail(no_call_argument(command));
    auto args = json::parse(args_json);
    if (!args) return vd::fail(invalid_args(*c, args.error().text()));
    // The shell's arguments are a map: a repeated name holds its last value.
    json::Value* arg = nullptr;
    if (args->is_object())
        for (auto& m : args->as_object())
            if (m.key == c->argument) arg = &m.value;
    if (!arg) {
        std::string missing = "command ";
        missing.append(c->command).append(" missing required key ").append(c->argument);
        return vd::fail(invalid_args(*c, missing));
    }
    auto call = c->read(*arg);
    if (!call) return vd::fail(invalid_args(*c, call.error()));
    return call;
}

vd::Result<ipc::Call, std::string> read_command_call(std::string_view command,
                                                     std::span<const std::byte>) {
    const CommandArgument* c = find_command(command);
    if (!c) return vd::fail(no_call_argument(command));
    std::string message = "command ";
    message.append(c->command)
        .append(" expected a value for key ")
        .append(c->argument)
        .append(" but the IPC call used a bytes payload");
    return vd::fail(invalid_args(*c, message));
}

}  // namespace vd::desktop
