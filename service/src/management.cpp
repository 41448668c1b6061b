/*
 * Keeps the management settings and log, runs the periodic cleaning and carries out commands
 * fetched from the server. management_loop drives it: each management_tick applies real-time
 * protection, cleans if due, then polls, and the commands in the answer are claimed, run, logged
 * and answered one after another. Settings, schedule and log live in state.manage under
 * manage_mutex and are saved as a whole after a change, while remote_poll keeps the claims and the
 * last reported switch under mutexes of its own. Blocking work goes to the pool, and no lock_guard
 * is held across a co_await.
 */
#include "management.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "calls/context.hpp"
#include "calls/handlers.hpp"
#include "record_text.hpp"
#include "version.hpp"
#include "vd/async/blocking.hpp"
#include "vd/async/runtime.hpp"
#include "vd/base/log.hpp"
#include "vd/base/saturating.hpp"
#include "vd/base/utf8.hpp"
#include "vd/clean/clean.hpp"
#include "vd/json/json.hpp"
#include "vd/optimize/power.hpp"
#include "vd/optimize/summary.hpp"
#include "vd/security/realtime.hpp"
#include "vd/security/settings.hpp"
#include "vd/security/state.hpp"
#include "vd/server/support.hpp"

namespace vd::service {

namespace {

constexpr std::string_view kLogTarget = "vd_service::manage";
constexpr std::string_view kPollPath = "/v1/mgmt/poll";
constexpr std::string_view kUnknownCommand = "orden desconocida";
constexpr std::string_view kAutoCleanKind = "auto_clean";
// Far more ids than two overlapping polls can bring.
constexpr std::size_t kClaimMemory = 256;

constexpr std::chrono::seconds kFirstTickDelay{5};
constexpr std::chrono::seconds kTickDelay{60};

std::string freed_detail(std::uint64_t bytes) { return fmt::format("{} bytes liberados", bytes); }

// The first `limit` characters; a byte that is not UTF-8 counts as one.
std::string first_chars(std::string_view text, std::size_t limit) {
    // `end` counts bytes while `n` counts characters, so the cut never splits a character: with a
    // limit of 2, "añb" ends at byte 3, after the two-byte ñ.
    std::size_t end = 0;
    for (std::size_t n = 0; end < text.size() && n < limit; ++n) end += decode_utf8(text, end).length;
    return std::string(text.substr(0, end));
}

// The last member named `key` of an object, as a reader that keeps the last
// of repeated keys would see it.
const json::Value* member(const json::Value& object, std::string_view key) {
    const json::Value* found = nullptr;
    for (const auto& m : object.as_object()) {
        if (m.key == key) found = &m.value;
    }
    return found;
}

// Looks up and records the id under one lock, so of two overlapping polls only one gets true for
// it. Past kClaimMemory ids the oldest is forgotten and could be claimed again.
bool claim_command(RemotePollState& poll, const std::string& id) {
    std::lock_guard lock(poll.claims_mutex);
    if (std::find(poll.claimed.begin(), poll.claimed.end(), id) != poll.claimed.end()) return false;
    poll.claimed.push_back(id);
    if (poll.claimed.size() > kClaimMemory) poll.claimed.pop_front();
    return true;
}

// A result the server never got may be asked for again.
void release_command(RemotePollState& poll, const std::string& id) {
    std::lock_guard lock(poll.claims_mutex);
    poll.claimed.erase(std::remove(poll.claimed.begin(), poll.claimed.end(), id), poll.claimed.end());
}

// Filled on the pool by run_diagnostics and turned into JSON only after the job has ended.
struct DiagnosticsFacts {
    ipc::SystemSummary summary;
    optimize::OsVersionInfo os;
    std::optional<bool> realtime;  // none without the security state
};

// Builds the object in a fixed key order, with `first` telling write_key whether a comma is
// needed. Without a security state, pack_version and realtime are left out altogether; with one
// but no pack version, pack_version is null.
std::string diagnostics_json(const DiagnosticsFacts& facts, const security::SecurityState* security) {
    std::string out = "{";
    bool first = true;
    json::write_key(out, "os", first);
    json::write_string(out, facts.os.name);
    json::write_key(out, "os_build", first);
    json::write_string(out, facts.os.build);
    json::write_key(out, "arch", first);
    json::write_string(out, facts.os.arch);
    json::write_key(out, "cpu_cores", first);
    json::write_u64(out, facts.summary.cpu_cores);
    json::write_key(out, "mem_total", first);
    json::write_u64(out, facts.summary.mem_total);
    json::write_key(out, "mem_used", first);
    json::write_u64(out, facts.summary.mem_used);
    json::write_key(out, "uptime_secs", first);
    json::write_u64(out, facts.summary.uptime_secs);
    json::write_key(out, "process_count", first);
    json::write_u64(out, facts.summary.process_count);
    json::write_key(out, "app_version", first);
    json::write_string(out, kVersion);
    json::write_key(out, "disks", first);
    out.push_back('[');
    for (std::size_t i = 0; i < facts.summary.disks.size(); ++i) {
        const auto& disk = facts.summary.disks[i];
        if (i > 0) out.push_back(',');
        // Each disk object needs its own flag, because the outer one is already false and would
        // put a comma before "mount".
        bool disk_first = true;
        out.push_back('{');
        json::write_key(out, "mount", disk_first);
        json::write_string(out, disk.mount);
        json::write_key(out, "total", disk_first);
        json::write_u64(out, disk.total);
        json::write_key(out, "free", disk_first);
        json::write_u64(out, disk.free);
        out.push_back('}');
    }
    out.push_back(']');
    if (security != nullptr) {
        json::write_key(out, "pack_version", first);
        if (auto version = security::current_pack_version(*security)) json::write_u64(out, *version);
        else json::write_null(out);
        json::write_key(out, "realtime", first);
        json::write_bool(out, facts.realtime.value_or(false));
    }
    out.push_back('}');
    return out;
}

async::Task<Result<std::string, std::string>> run_diagnostics(std::shared_ptr<ServiceState> state) {
    auto security = state->security;
    // The job takes its own shared pointers to the table, the installation and the security state,
    // so it does not depend on the state object while it runs.
    auto job = async::run_blocking([table = state->process_table, inst = state->installation, security] {
        DiagnosticsFacts facts;
        facts.summary = optimize::system_summary(*table, optimize::SummaryInputs{});
        facts.os = optimize::os_version_info(*inst);
        if (security) facts.realtime = security::load_security_settings(security->folder()).realtime;
        return facts;
    });
    auto out = co_await std::move(job);
    // Reached when the pool job itself fails; its message becomes the error text sent to the
    // server.
    if (!out) co_return fail(std::move(out).error().message);
    co_return diagnostics_json(*out, security.get());
}

std::string update_json(const ipc::UpdateResult& result) {
    std::string out = "{";
    bool first = true;
    json::write_key(out, "updated", first);
    json::write_bool(out, result.updated);
    json::write_key(out, "version", first);
    if (result.version) json::write_u64(out, *result.version);
    else json::write_null(out);
    json::write_key(out, "message", first);
    json::write_string(out, result.message);
    out.push_back('}');
    return out;
}

// The security call's own `update`, so the download, the checks and the
// installation are the ones the interface's button runs.
async::Task<Result<std::string, std::string>> run_pack_update(std::shared_ptr<ServiceState> state) {
    Context ctx{state, ipc::ClientInfo{}, state->installation, true};
    auto task = handle(ctx, ipc::SecurityCall{ipc::SecurityCall::Update{}});
    ipc::Reply reply = co_await std::move(task);
    // The result sits two variants deep: a SecurityReply that holds an UpdateResult. An error
    // reply passes its message on, and any other reply becomes a fixed failure text.
    if (const auto* security = std::get_if<ipc::SecurityReply>(&reply.value)) {
        if (const auto* updated = std::get_if<ipc::UpdateResult>(&security->value)) co_return update_json(*updated);
    }
    if (const auto* error = std::get_if<ipc::Reply::Error>(&reply.value)) co_return fail(error->message);
    co_return fail(std::string("respuesta inesperada"));
}

// Wraps the bytes freed in an object, since a command's result must be complete JSON. It shares
// run_maintenance with the scheduled cleaning, but leaves the schedule's anchor and last-run
// fields alone.
async::Task<Result<std::string, std::string>> run_maintenance_command(std::shared_ptr<ServiceState> state) {
    auto run = run_maintenance(std::move(state));
    auto out = co_await std::move(run);
    if (!out) co_return fail(std::move(out).error());
    std::string data = "{";
    bool first = true;
    json::write_key(data, "freed_bytes", first);
    json::write_u64(data, *out);
    data.push_back('}');
    co_return data;
}

void cancel_running_work(server::ServerConnection& server, security::SecurityState* security) {
    // A request in flight must not hold the stop up for its whole time limit.
    server.cancel_requests();
    // Nor may a running scan leave its external engine behind for hours.
    if (security) security->cancel_scan();
}

// The same during a tick, which the loop itself does not interrupt. It holds
// only what it stops, so the loop alone decides when the state is let go.
async::Task<void> cancel_on_shutdown(std::shared_ptr<server::ServerConnection> server,
                                     std::shared_ptr<security::SecurityState> security,
                                     async::ShutdownReceiver shutdown) {
    auto wait = shutdown.wait();
    co_await std::move(wait);
    cancel_running_work(*server, security.get());
}

}  // namespace

// ---- the store ------------------------------------------------------------------

std::optional<std::uint64_t> next_auto_at(const ManageStore& store) {
    if (!store.settings.auto_clean) return std::nullopt;
    return saturating_add(store.anchor_at.value_or(0), saturating_mul(store.settings.auto_days, kSecondsPerDay));
}

// Call with manage_mutex held, as the callers here do: it reads the whole of state.manage, and the
// lock also keeps two saves from overlapping. The returned error keeps the original code and puts
// a readable sentence before the reason.
Status save_manage_state(ServiceState& state) {
    auto saved = write_manage_store(state.manage_file, manage_store_text(state.manage));
    if (saved) return ok();
    log::warn(kLogTarget, "no se pudo guardar la configuración de gestión");
    log::debug(kLogTarget, "{}", saved.error().message);
    return fail(saved.error().code,
                fmt::format("No se pudo guardar la configuración de gestión: {}", saved.error().message));
}

// Takes manage_mutex itself, so the caller must not hold it. A failed save is not reported to the
// caller: the entry stays in memory and goes out with the next save that succeeds, because each
// save writes the whole store.
void push_manage_log(ServiceState& state, std::uint64_t at, std::string kind, bool ok, std::string detail) {
    std::lock_guard lock(state.manage_mutex);
    auto& log = state.manage.log;
    log.insert(log.begin(), bounded_log_entry(ipc::ManageLog{at, std::move(kind), ok, std::move(detail)}));
    // New entries go in at the front, so shortening the vector drops the oldest.
    if (log.size() > kManageLogLimit) log.resize(kManageLogLimit);
    (void)save_manage_state(state);
}

Status set_manage_settings(ServiceState& state, bool remote_enabled, bool auto_clean, std::uint32_t auto_days,
                           std::uint64_t now) {
    std::lock_guard lock(state.manage_mutex);
    // Copies taken before anything changes, for putting both back if the save fails; the anchor
    // belongs with the settings because the next run is computed from the two together.
    const auto before_settings = state.manage.settings;
    const auto before_anchor = state.manage.anchor_at;
    auto& stored = state.manage.settings;
    const std::uint32_t days = clamp_auto_days(auto_days);
    // The period restarts only when cleaning is switched on or its length changes; saving the same
    // choice again does not postpone the run. With 7 days anchored on day 0, a change to 14 on day
    // 3 makes it due on day 17. The comparison uses the clamped value, so sending 200 again when
    // 90 is stored keeps the anchor.
    if (auto_clean && (!stored.auto_clean || stored.auto_days != days)) state.manage.anchor_at = now;
    stored = ipc::ManageSettings{remote_enabled, auto_clean, days};
    auto saved = save_manage_state(state);
    if (!saved) {
        // What is answered and what a restart reads stay the same thing.
        stored = before_settings;
        state.manage.anchor_at = before_anchor;
    }
    return saved;
}

ipc::ManageState manage_status(ServiceState& state) {
    ipc::ManageState status;
    {
        std::lock_guard lock(state.manage_mutex);
        status.settings = state.manage.settings;
        // Computed under the same lock as the settings copied above, so the date shown belongs to
        // the period shown with it.
        status.next_auto = next_auto_at(state.manage);
    }
    std::lock_guard lock(state.manage_mutex);
    status.log = state.manage.log;
    return status;
}

// ---- maintenance ----------------------------------------------------------------

Result<std::uint64_t, std::string> maintenance_clean_blocking(std::shared_ptr<const platform::Installation> inst,
                                                              clean::StopFlag stop) {
    // Blocks until the cleaning ends, so it belongs on the pool. The categories are copied into
    // strings that the task owns, and the stop flag is the caller's means of ending it early.
    std::vector<std::string> ids(std::begin(kMaintenanceCategories), std::end(kMaintenanceCategories));
    auto outcomes = clean::clean_run_task(std::move(inst), std::move(ids), stop);
    if (!outcomes) return fail(std::move(outcomes).error().message);
    std::uint64_t freed = 0;
    // Adds up the bytes of each outcome and stays at the largest value instead of wrapping.
    for (const auto& outcome : *outcomes) freed = saturating_add(freed, outcome.bytes_freed);
    return freed;
}

async::Task<Result<std::uint64_t, std::string>> run_maintenance(std::shared_ptr<ServiceState> state) {
    // Taken before waiting for the lock, so the hold covers both the queueing and the cleaning.
    auto held = state->work_stop.hold();
    // Scheduled and commanded cleanings both pass through here, so they run one at a time; the
    // second waits as a suspended coroutine and occupies no pool thread.
    auto guard = co_await state->maintenance_lock.lock();
    auto job = async::run_blocking(
        [inst = state->installation, stop = state->work_stop.flag()] { return maintenance_clean_blocking(inst, stop); });
    auto out = co_await std::move(job);
    guard.release();
    // Two layers of failure: this one is the pool job's own, while a failure of the cleaning
    // travels inside *out and is returned as it is below.
    if (!out) co_return fail(std::move(out).error().message);
    co_return std::move(*out);
}

async::Task<void> run_auto_maintenance_if_due(std::shared_ptr<ServiceState> state, std::uint64_t now) {
    std::optional<std::uint64_t> due;
    {
        std::lock_guard lock(state->manage_mutex);
        due = next_auto_at(state->manage);
    }
    // The exact second counts as due: with a due time of 1000, a `now` of 999 returns and 1000
    // runs.
    if (!due || now < *due) co_return;
    // The stop waits until the outcome below is saved.
    auto held = state->work_stop.hold();
    // Passes a copy of the pointer, because the state is still needed afterwards to record the
    // outcome.
    auto run = run_maintenance(state);
    auto out = co_await std::move(run);
    {
        // A failed run is not retried before the next period either.
        std::lock_guard lock(state->manage_mutex);
        // The next period counts from this tick, not from the missed date: a 7-day run due on day
        // 7 but made on day 10 is next due on day 17.
        state->manage.anchor_at = now;
        state->manage.last_auto_at = now;
        state->manage.last_auto_freed = out ? *out : 0;
        (void)save_manage_state(*state);
    }
    // The lock has been let go by now, as push_manage_log takes it again and saves a second time
    // with the new entry.
    if (out) push_manage_log(*state, now, std::string(kAutoCleanKind), true, freed_detail(*out));
    else push_manage_log(*state, now, std::string(kAutoCleanKind), false, std::move(out).error());
}

// ---- the server's commands --------------------------------------------------------

std::string poll_body(const ipc::ManageSettings& settings, std::optional<std::uint64_t> last_auto_at,
                      std::uint64_t last_auto_freed) {
    std::string out = "{";
    bool first = true;
    json::write_key(out, "enabled", first);
    json::write_bool(out, settings.remote_enabled);
    json::write_key(out, "auto_clean", first);
    json::write_bool(out, settings.auto_clean);
    json::write_key(out, "auto_days", first);
    json::write_u64(out, settings.auto_days);
    json::write_key(out, "last_auto_at", first);
    // A stored 0 is reported like a missing run, as null, so the server does not take it for a
    // date in 1970.
    if (last_auto_at && *last_auto_at != 0) json::write_u64(out, *last_auto_at);
    else json::write_null(out);
    json::write_key(out, "last_auto_freed", first);
    json::write_u64(out, last_auto_freed);
    out.push_back('}');
    return out;
}

// A body that is not an object, or whose "commands" is not an array, gives an empty list rather
// than an error. Unusable items are skipped one by one and do not count towards kCommandsPerPoll,
// so good ones after them are still taken.
std::vector<RemoteCommand> read_poll_commands(std::string_view body) {
    std::vector<RemoteCommand> commands;
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return commands;
    const json::Value* list = member(*parsed, "commands");
    if (list == nullptr || !list->is_array()) return commands;
    for (const auto& item : list->as_array()) {
        if (commands.size() == kCommandsPerPoll) break;
        if (!item.is_object()) continue;
        const json::Value* id = member(item, "id");
        const json::Value* kind = member(item, "kind");
        // The id goes into the result's path: nothing but its 36 characters may.
        if (id == nullptr || kind == nullptr || !id->is_string() || !kind->is_string()) continue;
        if (!is_uuid_like(id->as_string())) continue;
        const std::string& text = kind->as_string();
        // The kind is only compared and logged, so it is cut when overlong, whereas the id is kept
        // exactly as received because the result must be posted under it.
        commands.push_back(RemoteCommand{id->as_string(), text.size() > kLongestKind ? clip_text(text) : text});
    }
    return commands;
}

std::string command_result_body(const Result<std::string, std::string>& outcome) {
    std::string out = "{";
    bool first = true;
    json::write_key(out, "ok", first);
    json::write_bool(out, outcome.has_value());
    json::write_key(out, "data", first);
    // Inserted as it stands, without quoting or escaping, so a successful outcome must already be
    // complete JSON; a plain text here would break the body.
    if (outcome) out += *outcome;
    else json::write_null(out);
    json::write_key(out, "error", first);
    // The key is present on success too, with an empty text; a failure's message is cut by
    // characters, not bytes.
    json::write_string(out, outcome ? std::string() : first_chars(outcome.error(), kResultErrorLimit));
    out.push_back('}');
    return out;
}

// Kinds match exactly, case included. An unknown one is an ordinary failure, so it is still logged
// and answered to the server.
async::Task<Result<std::string, std::string>> run_management_command(std::shared_ptr<ServiceState> state,
                                                                     std::string kind) {
    if (kind == "diagnostics") {
        auto run = run_diagnostics(std::move(state));
        co_return co_await std::move(run);
    }
    if (kind == "pack_update") {
        auto run = run_pack_update(std::move(state));
        co_return co_await std::move(run);
    }
    if (kind == "maintenance") {
        auto run = run_maintenance_command(std::move(state));
        co_return co_await std::move(run);
    }
    co_return fail(std::string(kUnknownCommand));
}

namespace {

async::Task<void> run_poll_commands(std::shared_ptr<ServiceState> state, std::vector<RemoteCommand> commands) {
    auto conn = state->server;
    for (auto& command : commands) {
        // Claimed before the work starts; an id already taken by an overlapping poll is passed
        // over without a log entry or a second result.
        if (!claim_command(state->remote_poll, command.id)) continue;
        auto run = run_management_command(state, command.kind);
        auto outcome = co_await std::move(run);
        // Logged before the result is posted, so the entry exists even if the server cannot be
        // reached. The time is when the command ended, not when it was read.
        push_manage_log(*state, state->manage_clock.now(), command.kind, outcome.has_value(),
                        outcome ? std::string("hecho") : outcome.error());
        auto post = async::run_blocking([conn, path = fmt::format("/v1/mgmt/{}/result", command.id),
                                         result = command_result_body(outcome)] {
            return server::support_request(*conn, path, result);
        });
        auto posted = co_await std::move(post);
        // Either the pool job or the request itself failed. Once the id is released, a later poll
        // that brings it again runs the whole command again, not just the post.
        if (!posted || !*posted) release_command(state->remote_poll, command.id);
    }
}

}  // namespace

async::Task<void> manage_poll_once(std::shared_ptr<ServiceState> state, CommandRun run) {
    ipc::ManageSettings settings;
    {
        std::lock_guard lock(state->manage_mutex);
        settings = state->manage.settings;
    }
    // Taken once from the copy above, so the value sent and the value later remembered as reported
    // agree even if the settings change during the request.
    const bool enabled = settings.remote_enabled;
    bool reported = false;
    {
        std::lock_guard lock(state->remote_poll.reported_mutex);
        reported = state->remote_poll.reported;
    }
    // Off, and the server already knows: nothing is sent.
    if (!enabled && !reported) co_return;
    std::string body;
    {
        std::lock_guard lock(state->manage_mutex);
        // The last run is read here under the lock, but the switch and the period come from the
        // earlier copy.
        body = poll_body(settings, state->manage.last_auto_at, state->manage.last_auto_freed);
    }
    auto conn = state->server;
    auto poll = async::run_blocking(
        [conn, body = std::move(body)] { return server::support_request(*conn, kPollPath, body); });
    auto answer = co_await std::move(poll);
    if (!answer) co_return;
    if (!*answer) {
        // The next tick tries again; an "off" still to report is repeated until it gets through.
        log::debug(kLogTarget, "gestión remota: {}", answer->error().message());
        co_return;
    }
    {
        std::lock_guard lock(state->remote_poll.reported_mutex);
        // Changed only after an answer. Switching off therefore sends polls with enabled false
        // until one is answered, and then they cease; a service that starts switched off sends
        // none, as `reported` begins false.
        state->remote_poll.reported = enabled;
    }
    // Commands that come back with the answer to an "off" report are not even read.
    if (!enabled) co_return;
    auto commands = read_poll_commands((*answer)->body);
    if (commands.empty()) co_return;
    if (run == CommandRun::apart) {
        // The commands run as a separate coroutine with their own hold on the state, so the caller
        // gets control back without waiting for a long cleaning or download.
        async::spawn_detached(co_await asio::this_coro::executor, run_poll_commands(state, std::move(commands)));
        co_return;
    }
    auto in_turn = run_poll_commands(std::move(state), std::move(commands));
    co_await std::move(in_turn);
}

async::Task<void> management_tick(std::shared_ptr<ServiceState> state) {
    // Real-time protection follows its saved setting first; a watcher that
    // could not start is tried again at every tick. Starting one walks the
    // watched trees, so it runs on the pool.
    auto realtime = async::run_blocking(
        [security = state->security, site = state->scan_site] { security::apply_realtime_state(security, site); });
    (void)co_await std::move(realtime);
    // Read after the real-time step, which may take a while, and used for both the due check and
    // the times recorded for the run.
    const std::uint64_t now = state->manage_clock.now();
    auto maintenance = run_auto_maintenance_if_due(state, now);
    co_await std::move(maintenance);
    // Polling comes last so that a cleaning made in this tick is already in last_auto_at and
    // last_auto_freed when the body is built.
    auto poll = manage_poll_once(std::move(state));
    co_await std::move(poll);
}

async::Task<void> management_loop(std::shared_ptr<ServiceState> state, async::ShutdownReceiver shutdown) {
    const auto executor = co_await asio::this_coro::executor;
    // Started before the first wait so that it covers every tick; the loop looks at the shutdown
    // only between ticks.
    async::spawn_detached(executor, cancel_on_shutdown(state->server, state->security, shutdown.clone()));
    // A fixed delay after each tick ends: a slow server or a long cleaning
    // postpones the next tick and no tick is ever made up.
    std::chrono::seconds delay = kFirstTickDelay;
    for (;;) {
        auto wait = state->manage_clock.wait(delay, shutdown.clone());
        if (co_await std::move(wait)) {
            // Work may be under way even while the loop waits, since commands can have been
            // started apart from it.
            cancel_running_work(*state->server, state->security.get());
            break;
        }
        delay = kTickDelay;
        auto tick = management_tick(state);
        co_await std::move(tick);
    }
    // Lets go of the state here instead of when the coroutine's frame is destroyed.
    state.reset();
}

}  // namespace vd::service
