/*
 * Maps command names to bodies and runs them for the window, the headless loop and the preview.
 * Dispatcher::invoke finds the row, parses the arguments, and either spawns run_task, which runs a
 * task body as blocking work, or calls a main body directly on the caller's thread. Task bodies
 * mostly send one Call to the service and turn its reply into JSON text; main bodies answer
 * through a Responder. Two pieces of state outlive a command, each under its own mutex: the
 * consents and the one remote session. They are tied by order: support must record a consent
 * before remote_start can take it.
 */
#include "commands.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "args.hpp"
#include "headless.hpp"
#include "pipe_client.hpp"
#include "portable.hpp"
#include "uninstaller.hpp"
#include "vd/async/blocking.hpp"
#include "vd/base/utf8.hpp"
#include "vd/desktop/codec.hpp"
#include "vd/json/json.hpp"
#include "vd/desktop/records.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/remote/session.hpp"
#include "vd/server/address.hpp"

namespace vd::desktop {

namespace {

using ipc::Call;
using ipc::Reply;

// Both forms of the arguments are kept: read_arg works on the parsed value, while
// read_command_call takes the text as it came.
struct Invocation {
    std::string name;
    std::string args_text;
    json::Value args;
};

// ---- the replies each command accepts ------------------------------------------------

template <class Payload>
CommandResult expect(CallResult reply) {
    // A failed call keeps its own error text. A reply of another type than Payload becomes a
    // failure too, so a mismatch is never passed off as a result.
    if (!reply) return vd::fail(std::move(reply).error());
    if (auto* payload = std::get_if<Payload>(&reply->value)) return result_text(*payload);
    return vd::fail(unexpected_reply(*reply));
}

// security, recover and uninstall: their nested reply, or null after `done`.
template <class Nested>
CommandResult expect_nested_or_done(CallResult reply) {
    if (!reply) return vd::fail(std::move(reply).error());
    if (auto* nested = std::get_if<Nested>(&reply->value)) return result_text(*nested);
    // Done carries no data, and a result has to be JSON text, so it is answered as the literal
    // null.
    if (std::holds_alternative<Reply::Done>(reply->value)) return std::string("null");
    return vd::fail(unexpected_reply(*reply));
}

// For calls that only succeed or fail: success has no value to show, so it becomes JSON null.
CommandResult done_as_null(vd::Result<void, std::string> done) {
    if (!done) return vd::fail(std::move(done).error());
    return std::string("null");
}

// Needs an Invocation named inv in scope and a function that returns a CommandResult, because a
// bad argument leaves that function with read_arg's text. Nothing is sent to the service then.
#define VD_ARG(type, key) VD_TRY(read_arg<type>(inv.args, inv.name, key))

// ---- service-call bodies ----------------------------------------------------------------

CommandResult service_status(Ports&, const Invocation&) {
    return expect<ipc::ServiceStatus>(call(Call{Call::Status{}}));
}
CommandResult clean_scan(Ports&, const Invocation&) { return expect<ipc::CleanScan>(call(Call{Call::CleanScan{}})); }
CommandResult clean_run(Ports&, const Invocation& inv) {
    auto categories = VD_ARG(std::vector<std::string>, "categories");
    return expect<ipc::CleanRunResult>(call(Call{Call::CleanRun{std::move(categories)}}));
}
CommandResult optimize_summary(Ports&, const Invocation&) {
    return expect<ipc::SystemSummary>(call(Call{Call::OptimizeSummary{}}));
}
CommandResult optimize_apply(Ports&, const Invocation& inv) {
    auto actions = VD_ARG(std::vector<std::string>, "actions");
    return expect<ipc::OptimizeReport>(call(Call{Call::OptimizeApply{std::move(actions)}}));
}
CommandResult startup_list(Ports&, const Invocation&) {
    return expect<ipc::StartupList>(call(Call{Call::StartupList{}}));
}
CommandResult startup_set(Ports&, const Invocation& inv) {
    // Both arguments are read before the call, so a missing one changes nothing.
    auto id = VD_ARG(std::string, "id");
    auto enabled = VD_ARG(bool, "enabled");
    return done_as_null(call_done(Call{Call::StartupSet{std::move(id), enabled}}));
}
CommandResult process_list(Ports&, const Invocation&) {
    return expect<ipc::ProcessList>(call(Call{Call::ProcessList{}}));
}
CommandResult process_end(Ports&, const Invocation& inv) {
    auto pid = VD_ARG(std::uint32_t, "pid");
    // The system may give a pid to a new process once the old one has ended; the start time sent
    // with it tells the two apart.
    auto start_time = VD_ARG(std::uint64_t, "startTime");
    return done_as_null(call_done(Call{Call::ProcessEnd{pid, start_time}}));
}
CommandResult advanced_state(Ports&, const Invocation&) {
    return expect<ipc::AdvancedState>(call(Call{Call::AdvancedState{}}));
}
CommandResult advanced_apply(Ports&, const Invocation& inv) {
    // The whole call is built from the raw text, not key by key with read_arg, so inv.args plays
    // no part here.
    auto c = VD_TRY(read_command_call(inv.name, inv.args_text));
    return done_as_null(call_done(c));
}

template <class Nested>
CommandResult nested_call(Ports&, const Invocation& inv) {
    // One body serves several commands: inv.name tells read_command_call which call to build, and
    // the table's template argument says which reply type is accepted.
    auto c = VD_TRY(read_command_call(inv.name, inv.args_text));
    return expect_nested_or_done<Nested>(call(c));
}
template <class Payload>
CommandResult sub_call(Ports&, const Invocation& inv) {
    auto c = VD_TRY(read_command_call(inv.name, inv.args_text));
    // Unlike nested_call, a bare Done is a failure here, since these commands must return a
    // Payload.
    return expect<Payload>(call(c));
}

CommandResult about(Ports&, const Invocation&) {
    auto reply = call(Call{Call::About{}});
    if (!reply) return vd::fail(std::move(reply).error());
    auto* info = std::get_if<ipc::AboutInfo>(&reply->value);
    if (info == nullptr) return vd::fail(unexpected_reply(*reply));
    // The environment only fills a gap: a user named in the reply is kept.
    if (!info->user) info->user = user_from_environment();
    // Overwritten whatever the reply held, so the version shown is that of this program and not of
    // the service that answered.
    info->app_version = std::string(app_version);
    return result_text(*info);
}

// ---- uninstallers and the picker ----------------------------------------------------------

CommandResult uninstall_run(Ports& ports, const Invocation& inv) {
    auto id = VD_ARG(std::string, "id");
    auto quiet = VD_ARG(bool, "quiet");
    // The service only supplies the command line; the uninstaller itself is started further down,
    // from this process through the ports.
    auto reply = call(Call{ipc::UninstallCall{ipc::UninstallCall::Command{std::move(id), quiet}}});
    if (!reply) return vd::fail(std::move(reply).error());
    // Stays null both when the outer reply is of another type and when the nested one is no
    // command, so a single check below covers the two cases.
    const ipc::CommandDto* command = nullptr;
    if (auto* nested = std::get_if<ipc::UninstallReply>(&reply->value)) {
        command = std::get_if<ipc::CommandDto>(&nested->value);
    }
    if (command == nullptr) return vd::fail(unexpected_reply(*reply));
    auto argv = uninstaller_argv(command->program, command->args, default_program_search(ports.drives));
    if (!argv) return vd::fail("no se pudo ejecutar el desinstalador: " + argv.error());
    auto code = ports.run_waiting(*argv);
    // Only a failure to run is an error. An uninstaller that ran and returned a nonzero code is a
    // successful result carrying that code.
    if (!code) return vd::fail("no se pudo ejecutar el desinstalador: " + code.error());
    // Read as a signed 32-bit number, as Windows exit codes are delivered.
    return fmt::format("{{\"exit_code\":{}}}", static_cast<std::int32_t>(*code));
}

CommandResult pick_path(Ports& ports, const Invocation& inv) {
    auto kind = VD_ARG(std::string, "kind");
    PickKind pick;
    if (kind == "file") {
        pick = PickKind::file;
    } else if (kind == "folder") {
        pick = PickKind::folder;
    } else {
        return vd::fail(std::string("tipo de selección no válido"));
    }
    auto done = ports.pick(pick);
    // This is the picker failing to open at all; how it ended once open is judged by picked_path
    // from its exit code and output.
    if (!done) {
        return vd::fail(
            fmt::format("No se pudo abrir el explorador del sistema ({}). Escribe la ruta a mano.", done.error()));
    }
    auto path = picked_path(done->exit_code, done->out, ports.drives);
    if (!path) return vd::fail(std::move(path).error());
    // Three outcomes stay apart: a failure has returned above, a chosen path is sent as a JSON
    // string, and no path is sent as null.
    return *path ? json_string(**path) : std::string("null");
}

using TaskBody = CommandResult (*)(Ports&, const Invocation&);

// ---- main-thread commands ----------------------------------------------------------------

// What a main-thread body reaches: the runtime (for work it hands off) and the ports.
struct Main {
    // Main lives on invoke's stack for the length of the call only. Work that goes on afterwards
    // must be given the ports, as open_url does, and never a reference to the Main.
    async::Runtime& runtime;
    Ports& ports;
};
using MainBody = void (*)(Main&, const Invocation&, Responder&);

// Returns void so that a body can answer and leave in one statement. The responder is taken by
// reference and stays with the body.
void answer(Responder& respond, CommandResult result) { respond(std::move(result)); }

void open_url(Main& m, const Invocation& inv, Responder& respond) {
    auto url = read_arg<std::string>(inv.args, inv.name, "url");
    if (!url) return answer(respond, vd::fail(std::move(url).error()));
    // The trimmed text is both what is checked and what is opened, so the two cannot differ.
    // Trimming comes first because allowed_url refuses white space anywhere.
    std::string trimmed(platform::trim_white_space(*url));
    if (!allowed_url(trimmed)) {
        return answer(respond, vd::fail(std::string("Solo se pueden abrir enlaces https:// válidos.")));
    }
    // The opener may take its time; the loop that called us goes on meanwhile.
    auto run = [](Ports& ports, std::string url, Responder respond) -> async::Task<void> {
        // The outer lambda captures nothing: url and respond are parameters, which the coroutine's
        // frame keeps, whereas captures would die with the closure when open_url returns. The
        // ports are held by reference and must outlive the task.
        auto opened = co_await async::run_blocking([&ports, url]() -> CommandResult {
            auto code = ports.open(url);
            if (!code) return vd::fail(fmt::format("No se pudo abrir el navegador: {}", code.error()));
            if (*code != 0) return vd::fail(std::string("El sistema no pudo abrir el navegador."));
            return std::string("null");
        });
        // Two layers of failure: this one means the blocking work itself could not be carried out,
        // while an opener's failure is inside *opened and is passed on as it stands.
        if (!opened) co_return respond(vd::fail(opened.error().message));
        respond(std::move(*opened));
    };
    // The responder moves into the task, so nothing after this line may answer.
    m.runtime.spawn(run(m.ports, std::move(trimmed), std::move(respond)));
}

void quit_app(Main& m, const Invocation&, Responder& respond) {
    // Exit is a request, not an immediate end: in the headless program it sets a flag that the
    // loop tests only after printing this answer.
    m.ports.exit(0);
    answer(respond, std::string("null"));
}

void relaunch_as_admin(Main& m, const Invocation&, Responder& respond) {
    // Noted before stop(), so that a failed relaunch brings back a child only where one was
    // running.
    const bool had_child = m.ports.portable != nullptr && m.ports.portable->has_child();
    if (m.ports.portable != nullptr) m.ports.portable->stop();
    auto restart = [&] {
        // had_child implies that portable is not null, so no second check is needed.
        if (had_child) m.ports.portable->start();
    };
    auto code = m.ports.relaunch_elevated();
    if (!code) {
        restart();
        return answer(respond, vd::fail(std::move(code).error()));
    }
    // The relaunch ran but did not end with 0, which is taken as a refusal. This program carries
    // on, with its child restarted if it had one.
    if (*code != 0) {
        restart();
        return answer(respond, vd::fail(std::string("No se concedieron los permisos de administrador.")));
    }
    // Reached only once the relaunch has succeeded; on every earlier return this instance keeps
    // running.
    m.ports.exit(0);
    answer(respond, std::string("null"));
}

// ---- remote assistance ----------------------------------------------------------------------

// What the user allowed on a ticket, as the service's answer to that consent
// gave it. remote_start starts only such a session, and only soon after, so
// a page (or anything else that reaches the commands) cannot share the
// screen with a server the user never answered.
struct Consent {
    std::string server;  // in the address rule's checked form
    std::string session_id;
    std::string token;
    // Whether the user also allowed control; it becomes the session's control_granted.
    bool control = false;
    // When the consent was recorded, by consent_clock; its age is measured from here.
    std::chrono::steady_clock::time_point at;
};
// The limit is inclusive: a consent exactly five minutes old still counts, an older one is
// dropped.
constexpr auto consent_life = std::chrono::minutes(5);
constexpr std::size_t consents_kept = 8;
std::mutex consent_mutex;  // guards consents
// Oldest first, since entries are only ever appended. Support adds them from blocking work while
// remote_start takes them on its caller's thread, hence the mutex.
std::vector<Consent> consents;

// Gives null for a value that is no object as well as for a missing key. The pointer refers into
// object and is good only while that lives unchanged.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& m : object.as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

// Recording and expiry must both read the time here: ages are differences, and mean nothing
// between two clocks. A steady clock also ignores changes to the system's time.
std::chrono::steady_clock::time_point consent_clock(const Ports& ports) {
    return ports.steady_now ? ports.steady_now() : std::chrono::steady_clock::now();
}

// Learns an allowed request's session from the support reply forwarded for it.
void note_consent(const Ports& ports, const ipc::Call& sent, const ipc::SupportReply& reply) {
    // Every early return in this function leaves no consent behind, so a later remote_start for
    // that ticket is refused.
    const auto* support = std::get_if<ipc::SupportCall>(&sent.value);
    if (support == nullptr) return;
    const auto* remote = std::get_if<ipc::SupportCall::Remote>(&support->value);
    // A denial is an answer as well, but it must not open the way to a session.
    if (remote == nullptr || !remote->allow) return;
    auto answer = json::parse(reply.json);
    if (!answer) return;
    const auto* id = member(*answer, "session_id");
    const auto* token = member(*answer, "token");
    // An empty token is refused, so a consent always has one for the start to match.
    if (id == nullptr || token == nullptr || !id->is_string() || !token->is_string() || token->as_string().empty())
        return;
    // The address comes from the service's reply, not from the page. It is put in the same checked
    // form that remote_start uses, as take_consent compares the two for equality.
    auto address = server::validate_server_url(reply.server);
    if (!address) return;
    const auto now = consent_clock(ports);
    std::lock_guard lock(consent_mutex);
    std::erase_if(consents, [&](const Consent& c) { return now - c.at > consent_life; });
    consents.push_back(Consent{*address, id->as_string(), token->as_string(), remote->control, now});
    // Bounds the list: with eight consents held, a ninth pushes out the oldest even if it has not
    // expired.
    if (consents.size() > consents_kept) consents.erase(consents.begin());
}

// The consent that matches a start, taken out: one consent, one session.
std::optional<Consent> take_consent(const Ports& ports, const std::string& address, const std::string& id,
                                    const std::string& token) {
    const auto now = consent_clock(ports);
    std::lock_guard lock(consent_mutex);
    // Expired entries go before the search, so a match found below is always recent enough.
    std::erase_if(consents, [&](const Consent& c) { return now - c.at > consent_life; });
    for (auto it = consents.begin(); it != consents.end(); ++it) {
        // All three must match; a right token with another server or session id is no consent.
        if (it->server == address && it->session_id == id && it->token == token) {
            // Moved out before the erase, which invalidates the iterator; the return that follows
            // keeps the loop from using it again.
            Consent found = std::move(*it);
            consents.erase(it);
            return found;
        }
    }
    return std::nullopt;
}

CommandResult support(Ports& ports, const Invocation& inv) {
    auto c = VD_TRY(read_command_call(inv.name, inv.args_text));
    auto reply = call(c);
    if (reply) {
        // Recorded before the reply is returned, so a page that calls remote_start as soon as it
        // has the answer finds its consent. It must also precede the move of reply below.
        if (const auto* answer = std::get_if<ipc::SupportReply>(&reply->value)) note_consent(ports, c, *answer);
    }
    return expect<ipc::SupportReply>(std::move(reply));
}

// The one session slot of the program; every remote command holds its lock
// for its whole run, server requests included.
std::mutex remote_slot_mutex;  // guards remote_slot
// Empty when no session is held; a session that has ended by itself may still sit here until it is
// stopped or replaced.
std::optional<remote::RemoteSessionHandle> remote_slot;

// The caller must already hold remote_slot_mutex, which is not recursive, so locking it again here
// would be an error. Does nothing when the slot is empty.
void end_slot_session() {
    if (!remote_slot) return;
    // The session is ended while its handle still exists; only then is the slot emptied.
    remote::remote_end_session(*remote_slot);
    remote_slot.reset();
}

void remote_start(Main& m, const Invocation& inv, Responder& respond) {
    // The arguments are read before the lock and before anything is changed, so a missing one
    // leaves a running session as it is.
    auto server = read_arg<std::string>(inv.args, inv.name, "server");
    if (!server) return answer(respond, vd::fail(std::move(server).error()));
    auto session = read_arg<std::string>(inv.args, inv.name, "sessionId");
    if (!session) return answer(respond, vd::fail(std::move(session).error()));
    auto token = read_arg<std::string>(inv.args, inv.name, "token");
    if (!token) return answer(respond, vd::fail(std::move(token).error()));
    std::lock_guard lock(remote_slot_mutex);
    // The agent's own checks come first, so their texts stay what they are;
    // the old session ends then, as before any start.
    auto address = server::validate_server_url(*server);
    if (!address) {
        end_slot_session();
        return answer(respond, vd::fail(address.error().error.message));
    }
    if (!remote::valid_session_id(*session)) {
        end_slot_session();
        return answer(respond, vd::fail(std::string("sesión remota no válida")));
    }
    // A start the user never allowed is no start: it sends nothing and
    // leaves a running session alone.
    auto consent = take_consent(m.ports, *address, *session, *token);
    if (!consent) {
        return answer(respond, vd::fail(std::string("esta sesión remota no la ha autorizado el usuario")));
    }
    // The consent is spent by now. If anything below fails, the old session is gone and another
    // start needs a new answer from the user.
    end_slot_session();
    if (!m.ports.new_screen_capturer || !m.ports.new_input_injector) {
        return answer(respond, vd::fail(std::string("la asistencia remota no está disponible en este equipo")));
    }
    remote::RemoteConfig config;
    config.server = *server;
    config.session_id = *session;
    config.token = *token;
    config.fps = 8;
    config.quality = 65;
    // Taken from what the user allowed, never from the page's arguments.
    config.control_granted = consent->control;
    auto started = remote::remote_session_start(std::move(config), m.ports.new_screen_capturer(),
                                                m.ports.new_input_injector());
    if (!started) return answer(respond, vd::fail(std::move(started).error()));
    // Filled only after a successful start, so a failed one leaves the slot empty.
    remote_slot.emplace(std::move(*started));
    answer(respond, std::string("null"));
}

void remote_status(Main&, const Invocation&, Responder& respond) {
    std::lock_guard lock(remote_slot_mutex);
    RemoteStatus status;
    // Without a session the defaults of RemoteStatus are the answer, not an error.
    if (remote_slot) {
        auto s = remote::remote_status_snapshot(*remote_slot);
        // Must come before the next line, which moves s.state away.
        status.active = s.state == "active";
        status.state = std::move(s.state);
        status.mode = std::move(s.mode);
        status.reason = std::move(s.reason);
        status.frames = s.frames;
        status.error = std::move(s.error);
    }
    answer(respond, result_text(status));
}

void remote_control(Main&, const Invocation& inv, Responder& respond) {
    auto control = read_arg<bool>(inv.args, inv.name, "control");
    if (!control) return answer(respond, vd::fail(std::move(control).error()));
    std::lock_guard lock(remote_slot_mutex);
    // Unlike remote_stop and remote_say, this fails without a session, as there is nothing the
    // setting could apply to.
    if (!remote_slot) return answer(respond, vd::fail(std::string("no hay sesión remota")));
    auto done = remote::remote_set_control(*remote_slot, *control);
    if (!done) return answer(respond, vd::fail(std::move(done).error()));
    answer(respond, std::string("null"));
}

void remote_stop(Main&, const Invocation&, Responder& respond) {
    std::lock_guard lock(remote_slot_mutex);
    // Stopping with no session succeeds as well, so the command can be repeated.
    end_slot_session();
    answer(respond, std::string("null"));
}

void remote_chat(Main&, const Invocation&, Responder& respond) {
    std::lock_guard lock(remote_slot_mutex);
    std::vector<std::string> lines;
    // With no session the list stays empty and is still a normal answer.
    if (remote_slot) lines = remote::remote_take_chat(*remote_slot);
    answer(respond, result_text(lines));
}

void remote_say(Main&, const Invocation& inv, Responder& respond) {
    auto text = read_arg<std::string>(inv.args, inv.name, "text");
    // A missing text is an error even when no session is there to receive it.
    if (!text) return answer(respond, vd::fail(std::move(text).error()));
    std::lock_guard lock(remote_slot_mutex);
    // Without a session the text is dropped.
    if (remote_slot) remote::remote_queue_say(*remote_slot, *text);
    answer(respond, std::string("null"));
}

// ---- the table -------------------------------------------------------------------------------

struct Row {
    // Exactly one of the two bodies below is set, and info names the matching kind. Invoke chooses
    // by the pointer, so rows should come from task_row or main_row, which keep the two in step.
    CommandInfo info;
    TaskBody task = nullptr;
    MainBody main = nullptr;
};

constexpr Row task_row(std::string_view name, TaskBody body) { return Row{{name, Runs::task}, body, nullptr}; }
constexpr Row main_row(std::string_view name, MainBody body) { return Row{{name, Runs::main}, nullptr, body}; }

// A new command needs its row here and nothing else to be found by invoke. Names must be unique,
// because the search does not stop at the first match.
const std::array rows{
    task_row("service_status", service_status),
    task_row("clean_scan", clean_scan),
    task_row("clean_run", clean_run),
    task_row("optimize_summary", optimize_summary),
    task_row("optimize_apply", optimize_apply),
    task_row("startup_list", startup_list),
    task_row("startup_set", startup_set),
    task_row("process_list", process_list),
    task_row("process_end", process_end),
    task_row("advanced_state", advanced_state),
    task_row("advanced_apply", advanced_apply),
    task_row("security", nested_call<ipc::SecurityReply>),
    task_row("recover", nested_call<ipc::RecoverReply>),
    task_row("uninstall", nested_call<ipc::UninstallReply>),
    task_row("support", support),
    task_row("manage", sub_call<ipc::ManageState>),
    task_row("history", sub_call<ipc::HistoryReply>),
    task_row("about", about),
    task_row("server", sub_call<ipc::ServerStatus>),
    task_row("uninstall_run", uninstall_run),
    task_row("pick_path", pick_path),
    main_row("open_url", open_url),
    main_row("quit_app", quit_app),
    main_row("relaunch_as_admin", relaunch_as_admin),
    main_row("remote_start", remote_start),
    main_row("remote_status", remote_status),
    main_row("remote_control", remote_control),
    main_row("remote_stop", remote_stop),
    main_row("remote_chat", remote_chat),
    main_row("remote_say", remote_say),
};

// Copied out because callers get a contiguous span of CommandInfo without the bodies. It must stay
// below rows: objects in one source file are initialised in the order they are defined.
const auto infos = [] {
    std::array<CommandInfo, rows.size()> out{};
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].info;
    return out;
}();

// The invocation and responder are taken by value, so the coroutine's frame owns them after invoke
// has returned. The ports are only referred to and must outlive the task.
async::Task<void> run_task(TaskBody body, Ports& ports, Invocation inv, Responder respond) {
    auto result = co_await async::run_blocking([body, &ports, inv = std::move(inv)]() { return body(ports, inv); });
    // This is run_blocking failing; a body's own failure is the inner result and goes on
    // unchanged. Either way the responder is called once.
    if (!result) co_return respond(vd::fail(std::move(result).error().message));
    respond(std::move(*result));
}

}  // namespace

// The span refers to a constant of the program, so it stays valid after the call.
std::span<const CommandInfo> command_table() { return infos; }

std::string unknown_command_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool allowed_url(std::string_view url) {
    // The prefix alone is 8 bytes, so 9 demands at least one byte after it. Both limits count
    // bytes, not characters.
    if (url.size() < 9 || url.size() > 2048 || !url.starts_with("https://")) return false;
    for (std::size_t i = 0; i < url.size();) {
        if (platform::white_space_at(url, i) != 0) return false;
        const Utf8Char c = decode_utf8(url, i);
        // Steps by whole characters, so continuation bytes are not judged alone: C3 A9 is seen as
        // U+00E9 and passes, while C2 9B is U+009B and is refused below.
        i += c.length;
        const char32_t cp = c.code_point;
        // Control characters: those below the space, DEL, and the block from 0x80 to 0x9F.
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
        switch (cp) {
            case U'"': case U'\'': case U'<': case U'>': case U'^': case U'`': case U'|': return false;
            default: break;
        }
    }
    return true;
}

std::optional<std::string> user_from_environment() {
    const char* value = std::getenv("USERNAME");
    // USER is consulted only when USERNAME is unset or not valid UTF-8.
    if (value == nullptr || !vd::is_valid_utf8(value)) value = std::getenv("USER");
    // Trimming serves only to refuse a blank name; the value is returned with its spaces.
    if (value == nullptr || !vd::is_valid_utf8(value) || platform::trim_white_space(value).empty()) return std::nullopt;
    return std::string(value);
}

bool Dispatcher::invoke(std::string_view name, std::string args, Responder respond) {
    const Row* row = nullptr;
    for (const auto& r : rows) {
        if (r.info.name == name) row = &r;
    }
    // False means the name is unknown and respond was not called, so the caller has to answer, for
    // which unknown_command_text has the wording.
    if (row == nullptr) return false;
    // The name is copied, since a task may still need it when the caller's view is gone.
    Invocation inv{std::string(name), std::move(args), {}};
    // The shell hands one object; anything else reads as having no keys.
    if (auto parsed = json::parse(inv.args_text)) inv.args = std::move(*parsed);
    if (row->task != nullptr) {
        // Returns without waiting; the answer comes later, from the task.
        runtime_.spawn(run_task(row->task, ports_, std::move(inv), std::move(respond)));
    } else {
        // A main body runs to its end before invoke returns, so it holds up the calling thread;
        // slow work belongs in a spawned task.
        Main m{runtime_, ports_};
        row->main(m, inv, respond);
    }
    return true;
}

}  // namespace vd::desktop
