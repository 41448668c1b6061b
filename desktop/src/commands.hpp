#pragma once
// The command dispatcher: every command the interface invokes, by name, with
// one JSON object of named arguments, answered exactly once with a JSON text
// or an error text. Task commands run on the runtime (their blocking part on
// its blocking pool) and answer later, from another thread; main-thread
// commands answer before invoke returns (open_url answers once its opener
// has ended, off the calling thread).

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vd/async/runtime.hpp"
#include "vd/base/result.hpp"
#include "vd/json/value.hpp"
#include "ports.hpp"

namespace vd::desktop {

// The JSON text of the result, or the error text.
using CommandResult = vd::Result<std::string, std::string>;
using Responder = std::function<void(CommandResult)>;

enum class Runs { task, main };
struct CommandInfo {
    std::string_view name;
    Runs runs;
};
// The thirty commands, in the interface's order.
std::span<const CommandInfo> command_table();

// What the shell answers for a name outside the table.
std::string unknown_command_text(std::string_view name);

// The desktop program's own version, which `about` reports.
inline constexpr std::string_view app_version = "0.1.0";

class Dispatcher {
public:
    // Both outlive the dispatcher and every answer still pending.
    Dispatcher(async::Runtime& runtime, Ports& ports) : runtime_(runtime), ports_(ports) {}

    // False for a name outside the table (nothing is answered then). `args`
    // is the invocation's argument text: one JSON object.
    bool invoke(std::string_view name, std::string args, Responder respond);

private:
    async::Runtime& runtime_;
    Ports& ports_;
};

// open_url's rule for an address, applied to the trimmed text.
bool allowed_url(std::string_view trimmed);

// The user name `about` fills in when the service sent none.
std::optional<std::string> user_from_environment();

}  // namespace vd::desktop
