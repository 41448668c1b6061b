/*
 * Turns the dispatcher's callback answers into a blocking call and shapes the outcome as one line
 * of JSON. run_command waits on a future that the responder fills, answer_line wraps the value or
 * the error text, and check_args_object tells whether argument text parses to an object.
 */
#include "headless.hpp"

#include <future>

#include "process.hpp"
#include "vd/json/json.hpp"
#include "vd/json/writer.hpp"

namespace vd::desktop {

std::string json_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

CommandResult run_command(Dispatcher& dispatcher, std::string_view name, std::string args) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto answer = done->get_future();
    if (!dispatcher.invoke(name, std::move(args), [done](CommandResult r) { done->set_value(std::move(r)); })) {
        // An unknown name never calls the responder, so waiting on the future would block forever.
        return vd::fail(unknown_command_text(name));
    }
    return answer.get();
}

std::function<vd::Result<int, std::string>(const std::vector<std::string>&)> answering_process_starter(bool keep_stdin) {
    return [keep_stdin](const std::vector<std::string>& argv) -> vd::Result<int, std::string> {
        auto done = run_child(argv, ChildOptions{.null_stdin = !keep_stdin, .stdout_to_stderr = true});
        if (!done) return vd::fail(std::move(done).error());
        return done->exit_code;
    };
}

std::string answer_line(const CommandResult& result) {
    // The value is already JSON and goes in as it is: 3 gives {"ok":3}. Error text is plain, so it
    // needs quotes and escapes.
    if (result) return "{\"ok\":" + *result + "}";
    return "{\"error\":" + json_string(result.error()) + "}";
}

vd::Result<void, std::string> check_args_object(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return vd::fail(parsed.error().text());
    if (!parsed->is_object()) return vd::fail(std::string("no es un objeto JSON"));
    return {};
}

}  // namespace vd::desktop
