// A stand-in for the desktop codec built on vd-ipc's own codec, so the
// command layer builds and runs until the desktop's readers are in place.
// It reads with the service's rules; the failure texts are not the
// desktop's final ones.

#include "vd/desktop/codec.hpp"

#include <array>

#include "vd/ipc/codec.hpp"
#include "vd/ipc/codec_units.hpp"
#include "vd/ipc/describe.hpp"
#include "vd/json/json.hpp"

namespace vd::desktop {

namespace {

// Turns the command layer's JSON into typed calls and typed replies back into text, leaving the
// reading of each type to the ipc and json code. A command goes through read_command_call, which
// finds the one argument that holds the payload and picks the type to read by command name;
// read_sub then does the reading and wraps the result as a Call. Replies take the other path:
// read_response parses a body, and result_text or reply_debug renders the value. Failures come
// back as plain strings.
template <class Sub>
vd::Result<ipc::Call, std::string> read_sub(json::Value& value, std::string_view command, std::string_view arg) {
    auto sub = json::from_value<Sub>(std::move(value));
    if (!sub) {
        return vd::fail(std::string("invalid args `") + std::string(arg) + "` for command `" + std::string(command) +
                        "`: " + sub.error().text());
    }
    // AdvancedAction needs its AdvancedApply wrapper to become a Call; the other payload types
    // used here convert to one directly.
    if constexpr (std::is_same_v<Sub, ipc::AdvancedAction>) {
        return ipc::Call{ipc::Call::AdvancedApply{std::move(*sub)}};
    } else {
        return ipc::Call{std::move(*sub)};
    }
}

// Indexed by the position of the active alternative in Reply's variant, so the order here must
// follow the order of the alternatives. Adding or moving an alternative without changing this list
// would print the wrong name or read past the end.
constexpr std::array<std::string_view, 19> reply_names{
    "Pong",      "Status",   "CleanScan", "CleanRun",  "OptimizeSummary", "OptimizeReport", "StartupList",
    "ProcessList", "AdvancedState", "Security", "Recover", "Uninstall", "Support", "Manage",
    "History",   "About",    "Server",    "Done",      "Error"};

}  // namespace

void write_request(const ipc::Request& request, std::string& out) { ipc::write_request(request, out); }

vd::Result<ipc::Call, std::string> read_command_call(std::string_view command, std::string_view args_json) {
    const std::string_view arg = command == "advanced_apply" ? "action" : "call";
    auto parsed = json::parse(args_json);
    if (!parsed) return vd::fail(parsed.error().text());
    // Points into `parsed`, which must stay alive until read_sub has moved the value out.
    json::Value* found = nullptr;
    if (parsed->is_object()) {
        for (auto& member : parsed->as_object()) {
            // There is no early exit, so with a duplicate key the last one wins:
            // {"call":1,"call":2} selects 2.
            if (member.key == arg) found = &member.value;
        }
    }
    // JSON that is not an object also ends here, as a missing key. The check runs before the
    // command name is matched, so an unknown command without a `call` key gets this message and
    // not the "not found" one below.
    if (found == nullptr) {
        return vd::fail(std::string("invalid args `") + std::string(arg) + "` for command `" + std::string(command) +
                        "`: command " + std::string(command) + " missing required key " + std::string(arg));
    }
    if (command == "advanced_apply") return read_sub<ipc::AdvancedAction>(*found, command, arg);
    if (command == "security") return read_sub<ipc::SecurityCall>(*found, command, arg);
    if (command == "recover") return read_sub<ipc::RecoverCall>(*found, command, arg);
    if (command == "uninstall") return read_sub<ipc::UninstallCall>(*found, command, arg);
    if (command == "support") return read_sub<ipc::SupportCall>(*found, command, arg);
    if (command == "manage") return read_sub<ipc::ManageCall>(*found, command, arg);
    if (command == "history") return read_sub<ipc::HistoryCall>(*found, command, arg);
    if (command == "server") return read_sub<ipc::ServerCall>(*found, command, arg);
    return vd::fail("Command " + std::string(command) + " not found");
}

vd::Result<ipc::Response, std::string> read_response(std::string_view body) {
    auto response = ipc::read_response(body);
    if (!response) return vd::fail(response.error().text());
    return std::move(*response);
}

template <class T>
std::string result_text(const T& value) {
    return json::to_string(value);
}

// Gives the variant's name, followed by its payload in parentheses as JSON. Pong and Done are the
// bare name. An error with code "x" and message "y" gives Error(Error { code: "x", message: "y"
// }).
std::string reply_debug(const ipc::Reply& reply) {
    std::string text(reply_names[reply.value.index()]);
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (!std::is_same_v<P, ipc::Reply::Pong> && !std::is_same_v<P, ipc::Reply::Done>) {
                if constexpr (std::is_same_v<P, ipc::Reply::Error>) {
                    text += "(Error { code: \"" + payload.code + "\", message: \"" + payload.message + "\" })";
                } else {
                    text += "(" + json::to_string(payload) + ")";
                }
            }
        },
        reply.value);
    return text;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. A new payload type passed to result_text needs its own line in this list.
template std::string result_text(const ipc::ServiceStatus&);
template std::string result_text(const ipc::CleanScan&);
template std::string result_text(const ipc::CleanRunResult&);
template std::string result_text(const ipc::SystemSummary&);
template std::string result_text(const ipc::OptimizeReport&);
template std::string result_text(const ipc::StartupList&);
template std::string result_text(const ipc::ProcessList&);
template std::string result_text(const ipc::AdvancedState&);
template std::string result_text(const ipc::SecurityReply&);
template std::string result_text(const ipc::RecoverReply&);
template std::string result_text(const ipc::UninstallReply&);
template std::string result_text(const ipc::SupportReply&);
template std::string result_text(const ipc::ManageState&);
template std::string result_text(const ipc::HistoryReply&);
template std::string result_text(const ipc::AboutInfo&);
template std::string result_text(const ipc::ServerStatus&);

}  // namespace vd::desktop
