/*
 * Finds one named argument in an invocation's parsed JSON and converts it to the type asked for. A
 * missing key and a failed conversion both come back as text in the one frame that arg_error
 * builds.
 */
#include "args.hpp"

#include <fmt/format.h>

#include "vd/json/json.hpp"

namespace vd::desktop {

std::string arg_error(std::string_view command, std::string_view name, std::string_view inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", name, command, inner);
}

template <class T>
vd::Result<T, std::string> read_arg(const json::Value& args, std::string_view command, std::string_view name) {
    const json::Value* found = nullptr;
    if (args.is_object()) {
        for (const auto& member : args.as_object()) {
            if (member.key == name) {
                found = &member.value;
                break;
            }
        }
    }
    // Arguments that are no object end up here too, so they read as a missing key.
    if (found == nullptr) {
        return vd::fail(arg_error(command, name, fmt::format("command {} missing required key {}", command, name)));
    }
    // The conversion gets a copy to consume; args stays whole for the next read_arg.
    json::Value copy = *found;
    auto value = json::from_value<T>(std::move(copy));
    if (!value) return vd::fail(arg_error(command, name, value.error().text()));
    return std::move(*value);
}

// The template's body is visible only here, so a further T needs its line here and in the header.
template vd::Result<std::string, std::string> read_arg(const json::Value&, std::string_view, std::string_view);
template vd::Result<bool, std::string> read_arg(const json::Value&, std::string_view, std::string_view);
template vd::Result<std::uint32_t, std::string> read_arg(const json::Value&, std::string_view, std::string_view);
template vd::Result<std::uint64_t, std::string> read_arg(const json::Value&, std::string_view, std::string_view);
template vd::Result<std::vector<std::string>, std::string> read_arg(const json::Value&, std::string_view,
                                                                     std::string_view);

}  // namespace vd::desktop
