#include "dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "data_dir.hpp"
#include "glue.hpp"
#include "status_about.hpp"
#include "system_info.hpp"
#include "vd/async/blocking.hpp"
#include "vd/optimize/actions.hpp"
#include "vd/optimize/power.hpp"
#include "vd/optimize/processes.hpp"
#include "vd/optimize/startup.hpp"
#include "vd/optimize/summary.hpp"

namespace vd::service {

namespace {

// Every coroutine is called in a statement of its own and awaited in the
// next: GCC 12 at -O2 destroys argument temporaries that live across a
// co_await of the same expression twice.

using ipc::Call;
using ipc::Reply;

constexpr std::string_view kNeedsAdmin =
    "Esta función necesita que Veldrin se ejecute como administrador. Reinicia la aplicación como administrador.";
constexpr std::string_view kServiceNotElevated =
    "El servicio de Veldrin se inició sin permisos de administrador y Windows no le deja leer discos. Cierra "
    "Veldrin por completo y ábrelo con «Ejecutar como administrador», o usa la versión instalada, cuyo servicio "
    "ya tiene esos permisos.";

// Keeps the first occurrence of each text, in order.
std::vector<std::string> unique_in_order(std::vector<std::string> items) {
    std::vector<std::string> kept;
    kept.reserve(items.size());
    for (auto& item : items) {
        if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(std::move(item));
    }
    return kept;
}

async::Task<Reply> clean_scan(std::shared_ptr<ServiceState> state) {
    std::vector<std::string> ids;
    for (const auto& row : clean::clean_categories()) ids.emplace_back(row.id);
    auto guard = co_await state->maintenance_lock.lock();
    auto job = [ctx = state->clean_context, ids = std::move(ids)]() mutable {
        return clean::clean_scan_task(ctx, std::move(ids));
    };
    auto task = async::run_blocking(std::move(job));
    auto out = co_await std::move(task);
    guard.release();
    if (!out) co_return join_failure_reply(out.error());
    if (!*out) co_return ipc::error_reply(out->error());
    auto categories = std::move(**out);
    for (auto& c : categories) c.allowed = true;
    co_return Reply{ipc::CleanScan{std::move(categories)}};
}

async::Task<Reply> clean_run(std::shared_ptr<ServiceState> state, Call::CleanRun call) {
    if (call.categories.empty()) co_return ipc::error_reply(ErrorCode::bad_request, "no se ha indicado ninguna categoría");
    for (const auto& id : call.categories) {
        if (clean::clean_category_by_id(id) == nullptr) {
            co_return ipc::error_reply(ErrorCode::bad_request, clean::unknown_category_message(id));
        }
    }
    auto ids = unique_in_order(std::move(call.categories));
    auto guard = co_await state->maintenance_lock.lock();
    auto job = [ctx = state->clean_context, ids = std::move(ids)]() mutable {
        return clean::clean_run_task(ctx, std::move(ids));
    };
    auto task = async::run_blocking(std::move(job));
    auto out = co_await std::move(task);
    guard.release();
    if (!out) co_return join_failure_reply(out.error());
    if (!*out) co_return ipc::error_reply(out->error());
    ipc::CleanRunResult result;
    result.outcomes = std::move(**out);
    auto add = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
    for (const auto& o : result.outcomes) {
        result.files_deleted = add(result.files_deleted, o.files_deleted);
        result.bytes_freed = add(result.bytes_freed, o.bytes_freed);
    }
    co_return Reply{std::move(result)};
}

async::Task<Reply> optimize_summary(std::shared_ptr<ServiceState> state) {
    std::optional<optimize::SummaryInputs> inputs;
    {
        std::lock_guard lock(state->summary_mutex);
        if (state->summary_cache) {
            auto age = std::chrono::steady_clock::now() - state->summary_cache->second;
            if (std::chrono::duration_cast<std::chrono::seconds>(age).count() < kSummaryCacheSecs) {
                inputs = state->summary_cache->first;
            }
        }
    }
    if (!inputs) {
        auto top = optimize::top_memory_processes(*state->process_table);
        // The summary never waits for a cleaning: while one runs, the
        // temporary-file figure is left unknown instead.
        auto guard = state->maintenance_lock.try_lock();
        bool cleaning = !guard.has_value();
        auto job = [cleaning, top = std::move(top), inst = state->installation]() mutable {
            return optimize::summary_inputs_task(inst->view(), inst->context, std::move(top), cleaning);
        };
        auto task = async::run_blocking(std::move(job));
        auto out = co_await std::move(task);
        if (guard) guard->release();
        if (out) {
            std::lock_guard lock(state->summary_mutex);
            state->summary_cache.emplace(*out, std::chrono::steady_clock::now());
            inputs = std::move(*out);
        } else {
            inputs = optimize::SummaryInputs{};
        }
    }
    auto job = [inputs = std::move(*inputs), table = state->process_table]() mutable {
        return optimize::optimize_summary_task(std::move(inputs), table);
    };
    auto task = async::run_blocking(std::move(job));
    auto out = co_await std::move(task);
    if (!out) co_return join_failure_reply(out.error());
    co_return Reply{std::move(*out)};
}

async::Task<Reply> optimize_apply(std::shared_ptr<ServiceState> state, Call::OptimizeApply call) {
    auto actions = optimize::plan_optimize_actions(call.actions);
    if (!actions) co_return ipc::error_reply(actions.error().code, actions.error().message);
    optimize::OptimizeReportBuilder report;
    for (auto action : *actions) {
        if (action == optimize::OptimizeAction::disable_broken_startup) {
            auto job = [inst = state->installation] { return optimize::disable_broken_startup_task(inst->view()); };
            auto task = async::run_blocking(std::move(job));
            auto out = co_await std::move(task);
            if (!out) co_return join_failure_reply(out.error());
            report.add_disable_broken_startup(*out);
            continue;
        }
        auto guard = co_await state->maintenance_lock.lock();
        auto job = [ctx = state->clean_context] { return clean::clean_temp_task(ctx); };
        auto task = async::run_blocking(std::move(job));
        auto out = co_await std::move(task);
        guard.release();
        if (!out) co_return join_failure_reply(out.error());
        report.add_clean_temp(*out);
    }
    {
        // What the actions changed must show in the next summary at once.
        std::lock_guard lock(state->summary_mutex);
        state->summary_cache.reset();
    }
    co_return Reply{report.take()};
}

// Answers `done` on success, or the job's error through `to_reply`.
template <class F, class ToReply>
async::Task<Reply> done_job(F f, ToReply to_reply) {
    auto task = async::run_blocking(std::move(f));
    auto out = co_await std::move(task);
    if (!out) co_return join_failure_reply(out.error());
    if (!*out) co_return to_reply(out->error());
    co_return Reply{Reply::Done{}};
}

// Answers the job's payload on success, or its error through `to_reply`.
template <class F, class ToReply>
async::Task<Reply> payload_job(F f, ToReply to_reply) {
    auto task = async::run_blocking(std::move(f));
    auto out = co_await std::move(task);
    if (!out) co_return join_failure_reply(out.error());
    if (!*out) co_return to_reply(out->error());
    co_return Reply{std::move(**out)};
}

async::Task<Reply> process_end(Call::ProcessEnd call, ipc::ClientInfo client) {
    optimize::ProcessEndOptions options;
    // A root service must not end another user's process for a client that
    // is not elevated: such a client may end only what it could kill itself.
    if (!client.elevated) options.caller_uid = client.uid;
    auto job = [call, options] { return optimize::process_end_task(call.pid, call.start_time, options); };
    auto task = async::run_blocking(std::move(job));
    auto out = co_await std::move(task);
    if (!out) co_return join_failure_reply(out.error());
    if (auto error = optimize::process_end_error(*out)) co_return ipc::error_reply(error->code, error->message);
    co_return Reply{Reply::Done{}};
}

async::Task<Reply> about(std::shared_ptr<ServiceState> state) {
    ServiceFacts facts;
    facts.security_available = false;  // no security part in this service yet
    {
        std::lock_guard lock(state->manage_mutex);
        facts.remote_enabled = state->manage.settings.remote_enabled;
    }
    facts.server_url = glue::server_url(state->data_dir);
    facts.server_contact = glue::server_contact_state();

    struct Gathered {
        SystemInfo system;
        platform::WindowsVersion windows;
    };
    // The hive is a file of the installation: read it with the other blocking work.
    auto job = [inst = state->installation] {
        return Gathered{collect_system_info(inst->context->drives), platform::read_windows_version(*inst->registry)};
    };
    auto task = async::run_blocking(std::move(job));
    auto out = co_await std::move(task);
    if (!out) co_return ipc::error_reply(ErrorCode::internal, "no se pudo leer la información del equipo");

    facts.elevated = is_elevated();
    facts.history_available = state->history != nullptr;
    AboutInputs in;
    in.facts = std::move(facts);
    in.system = std::move(out->system);
    in.windows = std::move(out->windows);
    in.device_name = platform::host_name();
    in.arch = std::string(platform::host_arch());
    in.user = interactive_user_name();
    in.service_started = state->started_at;
    auto exe = current_executable();
    in.portable = exe && portable_data_dir(*exe).has_value();
    co_return Reply{build_about_info(std::move(in))};
}

ipc::Reply history(const ServiceState& state, const ipc::HistoryCall& call) {
    if (!state.history) return ipc::error_reply(ErrorCode::history_unavailable, "El historial no está disponible en este equipo.");
    return state.history->query(call);
}

}  // namespace

ipc::Reply join_failure_reply(const Error& failure) { return ipc::error_reply(ErrorCode::internal, failure.message); }

std::optional<ipc::Reply> require_elevation(const ipc::ClientInfo& client) {
    if (!client.elevated) return ipc::error_reply(ErrorCode::needs_admin, std::string(kNeedsAdmin));
    if (!is_elevated()) return ipc::error_reply(ErrorCode::service_not_elevated, std::string(kServiceNotElevated));
    return std::nullopt;
}

async::Task<ipc::Reply> handle_call(std::shared_ptr<ServiceState> state, ipc::Call call, ipc::ClientInfo client) {
    using C = ipc::Call;
    if (std::holds_alternative<C::Ping>(call.value)) co_return Reply{Reply::Pong{}};
    if (std::holds_alternative<C::Status>(call.value)) {
        co_return Reply{build_service_status(state->started_mono, std::chrono::steady_clock::now(), is_elevated())};
    }
    if (std::holds_alternative<C::CleanScan>(call.value)) {
        auto task = clean_scan(state);
        co_return co_await std::move(task);
    }
    if (auto* c = std::get_if<C::CleanRun>(&call.value)) {
        auto task = clean_run(state, std::move(*c));
        co_return co_await std::move(task);
    }
    if (std::holds_alternative<C::OptimizeSummary>(call.value)) {
        auto task = optimize_summary(state);
        co_return co_await std::move(task);
    }
    if (auto* c = std::get_if<C::OptimizeApply>(&call.value)) {
        auto task = optimize_apply(state, std::move(*c));
        co_return co_await std::move(task);
    }
    auto startup_reply = [](const Error& e) { return ipc::error_reply(e); };
    auto advanced_reply = [](const Error& e) { return ipc::error_reply(e); };
    if (std::holds_alternative<C::StartupList>(call.value)) {
        auto job = [inst = state->installation] { return optimize::startup_list_task(inst->view()); };
        auto task = payload_job(std::move(job), startup_reply);
        co_return co_await std::move(task);
    }
    if (auto* c = std::get_if<C::StartupSet>(&call.value)) {
        auto job = [inst = state->installation, id = std::move(c->id), enabled = c->enabled]() mutable {
            return optimize::startup_set_task(inst->view(), std::move(id), enabled);
        };
        auto task = done_job(std::move(job), startup_reply);
        co_return co_await std::move(task);
    }
    if (std::holds_alternative<C::ProcessList>(call.value)) {
        auto job = [] { return optimize::process_list_task(); };
        auto task = async::run_blocking(std::move(job));
        auto out = co_await std::move(task);
        if (!out) co_return join_failure_reply(out.error());
        co_return Reply{std::move(*out)};
    }
    if (auto* c = std::get_if<C::ProcessEnd>(&call.value)) {
        auto task = process_end(*c, client);
        co_return co_await std::move(task);
    }
    if (std::holds_alternative<C::AdvancedState>(call.value)) {
        auto job = [inst = state->installation] { return optimize::advanced_state_task(inst->view()); };
        auto task = payload_job(std::move(job), advanced_reply);
        co_return co_await std::move(task);
    }
    if (auto* c = std::get_if<C::AdvancedApply>(&call.value)) {
        auto job = [inst = state->installation, action = std::move(c->action)] {
            return optimize::advanced_apply_task(inst->view(), action);
        };
        auto task = done_job(std::move(job), advanced_reply);
        co_return co_await std::move(task);
    }
    if (auto* c = std::get_if<ipc::HistoryCall>(&call.value)) co_return history(*state, *c);
    if (std::holds_alternative<C::About>(call.value)) {
        auto task = about(state);
        co_return co_await std::move(task);
    }
    // security, recover, uninstall, support, manage and server are not part
    // of this service yet.
    co_return glue::not_available_reply();
}

}  // namespace vd::service
