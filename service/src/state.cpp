#include "state.hpp"

#include <cstdlib>

#include "call_recording.hpp"
#include "data_dir.hpp"
#include "dispatcher.hpp"
#include "text.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/async/blocking.hpp"
#include "vd/base/log.hpp"
#include "vd/optimize/power.hpp"

namespace vd::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vd_service";

// A keyed call in flight; a call dropped before it answered (its connection
// ended) still tells the history that it will file nothing.
class KeyedCall {
public:
    KeyedCall(std::shared_ptr<OpHistory> history, std::string_view key) : history_(std::move(history)), key_(key) {
        history_->begin_keyed(key_);
    }
    KeyedCall(const KeyedCall&) = delete;
    KeyedCall& operator=(const KeyedCall&) = delete;
    ~KeyedCall() {
        if (history_) history_->end_keyed(key_);
    }
    void file(std::string id) { std::exchange(history_, nullptr)->file_running(key_, std::move(id)); }

private:
    std::shared_ptr<OpHistory> history_;
    std::string_view key_;
};

std::shared_ptr<const clean::CleanContext> build_context() {
    auto drives = platform::DriveMap::from_env();
    if (!drives) {
        // A root service must not fall back to maintaining "/" when the map
        // it was given is wrong: it maintains nothing instead.
        log::error(kLogTarget, "VELDRIN_DRIVES no es válido ({}); no se mantiene ninguna unidad",
                   drives.error().message);
        return std::make_shared<const clean::CleanContext>(
            clean::build_clean_context(std::move(platform::DriveMap::from_list({})).value()));
    }
    return std::make_shared<const clean::CleanContext>(clean::build_clean_context(std::move(*drives)));
}

// Start-up in its fixed order; each later part is one more line here.
std::shared_ptr<ServiceState> assemble(const fs::path& dir, std::shared_ptr<OpHistory> history) {
    ServiceState::Parts parts;
    parts.data_dir = dir;
    parts.device_name = device_name_from_env();
    parts.clean_context = build_context();
    parts.history = std::move(history);
    parts.manage = load_manage_store(dir / "management.json");
    parts.installation = open_installation(parts.clean_context);
    parts.process_table = std::make_shared<optimize::ProcessTable>(parts.clean_context->drives);
    return std::make_shared<ServiceState>(std::move(parts));
}

}  // namespace

ServiceState::ServiceState(Parts parts)
    : data_dir(std::move(parts.data_dir)),
      manage_file(data_dir / "management.json"),
      started_mono(std::chrono::steady_clock::now()),
      started_at(unix_now()),
      device_name(std::move(parts.device_name)),
      clean_context(std::move(parts.clean_context)),
      installation(std::move(parts.installation)),
      process_table(std::move(parts.process_table)),
      history(std::move(parts.history)),
      manage(std::move(parts.manage)) {}

std::shared_ptr<const MaintainedInstallation> open_installation(std::shared_ptr<const clean::CleanContext> context) {
    auto inst = std::make_shared<MaintainedInstallation>();
    inst->context = std::move(context);
    inst->env = platform::WindowsEnv::service_defaults();
    platform::HiveRegistryOptions options;
    if (inst->context->windows_dir) options.windows_dir = *inst->context->windows_dir;
    inst->registry = platform::make_hive_registry(inst->context->drives, options);
    optimize::install_powercfg(inst->runner, *inst->registry, inst->env);
    return inst;
}

std::string device_name_from_env() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(name);
        if (value && platform::is_valid_utf8(value)) return value;
    }
    return "equipo";
}

std::shared_ptr<ServiceState> new_service_state() {
    fs::path dir = data_dir();
    return assemble(dir, load_op_history_once(dir));
}

std::shared_ptr<ServiceState> build_service_state(const fs::path& dir) {
    return assemble(dir, OpHistory::load(dir));
}

async::Task<ipc::Reply> ServiceState::handle(ipc::Request request, ipc::ClientInfo client) {
    return recorded_call(std::move(request), client);
}

async::Task<ipc::Reply> ServiceState::recorded_call(ipc::Request request, ipc::ClientInfo client) {
    // Holding the state keeps it alive for the whole call, whoever lets go first.
    auto self = shared_from_this();
    auto plan = recording_plan(request.call);
    std::optional<std::string> record_id;
    std::optional<KeyedCall> keyed;
    if (plan && history) {
        ipc::OpRecord record;
        record.id = new_record_id();
        record.start = unix_now();
        record.section = std::string(plan->section);
        record.action = clip_text(plan->action);
        record.status = "running";
        if (plan->target) record.target = clip_text(*plan->target);
        record_id = record.id;
        if (plan->running_key) keyed.emplace(history, *plan->running_key);
        // Saving writes and flushes the file: that is work for the pool.
        auto open_record = [h = history, record = std::move(record)]() mutable { h->append(std::move(record)); };
        auto open_record_task = async::run_blocking(std::move(open_record));
        (void)co_await std::move(open_record_task);
    }

    // Called and awaited in two statements: GCC 12 at -O2 destroys argument
    // temporaries that live across a co_await of the same expression twice.
    auto dispatched = handle_call(self, std::move(request.call), client);
    ipc::Reply reply = co_await std::move(dispatched);

    if (!record_id) co_return reply;
    // A keyed call that was not refused has started its job, which closes
    // the record when it ends.
    if (keyed && !std::holds_alternative<ipc::Reply::Error>(reply.value)) {
        keyed->file(*record_id);
        co_return reply;
    }
    keyed.reset();
    auto outcome = record_outcome(reply);
    auto close_record = [h = history, id = std::move(*record_id), outcome = std::move(outcome)] {
        h->update_op_record(id, outcome.status, outcome.summary,
                            outcome.error ? std::optional<std::string_view>(*outcome.error) : std::nullopt);
    };
    auto close_record_task = async::run_blocking(std::move(close_record));
    (void)co_await std::move(close_record_task);
    co_return reply;
}

async::Task<void> management_loop(std::shared_ptr<ServiceState> state, async::ShutdownReceiver shutdown) {
    co_await shutdown.wait();
    state.reset();
}

}  // namespace vd::service
