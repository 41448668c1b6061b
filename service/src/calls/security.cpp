// security: the status, scans and path checks, the quarantine, real-time
// protection, exclusions, the event history and the signature-pack update.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "calls/policy.hpp"
#include "vd/security/quarantine.hpp"
#include "vd/security/realtime.hpp"
#include "vd/security/scan_job.hpp"
#include "vd/security/state.hpp"
#include "vd/security/status.hpp"
#include "vd/server/pack.hpp"

namespace vd::service {

namespace {

using S = ipc::SecurityCall;
using Security = std::shared_ptr<security::SecurityState>;

Reply security_reply(auto payload) { return Reply{ipc::SecurityReply{std::move(payload)}}; }

template <class T>
Reply answer(Result<T> out) {
    if (!out) return ipc::error_reply(out.error());
    return security_reply(std::move(*out));
}

// The server connection's download, its token checked with the state's keys
// before anything else sees it. A failed request is kept whole in `failed`,
// so a code the server sent reaches the client unchanged.
security::PackFetcher pack_fetcher(std::shared_ptr<server::ServerConnection> conn, const Security& state,
                                   std::optional<server::ServerError>& failed) {
    return [conn = std::move(conn), state, &failed](
               const security::PackRequest& request) -> Result<std::optional<std::string>> {
        auto fetched = server::fetch_security_pack(*conn, request.have);
        if (!fetched) {
            failed = fetched.error();
            return fail(std::move(fetched).error().error);
        }
        if (*fetched) VD_TRYV(security::verify_signed_token(**fetched, state->keys()));
        return std::move(*fetched);
    };
}

// The scan thread closes the call's running record through the shared
// history; it holds the history itself, so the record closes even when the
// state has gone.
security::ScanFinished close_scan_record(std::shared_ptr<OpHistory> history) {
    if (!history) return {};
    return [history = std::move(history)](const security::ScanEnd& end) {
        history->finish_operation(kSecurityScanKey, end.status, end.summary,
                                  end.error ? std::optional<std::string_view>(*end.error) : std::nullopt);
    };
}

async::Task<Reply> run_op(Context& ctx, const Security& state, S::Status) {
    // A watcher that could not start when the setting was saved is tried again here.
    security::apply_realtime_state(state, ctx.state->scan_site);
    auto out = co_await run_job([state, site = ctx.state->scan_site] {
        return security::op_status(*state, *site, security::realtime_status_extras(*state));
    });
    if (!out) co_return std::move(out).error();
    co_return security_reply(std::move(*out));
}
async::Task<Reply> run_op(Context& ctx, const Security&, S::CheckPath op) {
    const security::ScanSitePtr site = ctx.state->scan_site;
    auto out = co_await run_job([site, path = std::move(op.path)] { return security::op_check_path(*site, path); });
    // A check that could not run answers what an empty text gives.
    if (!out) co_return security_reply(security::op_check_path(*site, ""));
    co_return security_reply(std::move(*out));
}
async::Task<Reply> run_op(Context& ctx, const Security& state, S::ScanStart op) {
    auto started = security::op_scan_start(state, ctx.state->scan_site, op, close_scan_record(ctx.state->history));
    if (!started) co_return ipc::error_reply(started.error());
    co_return Reply{Reply::Done{}};
}
async::Task<Reply> run_op(Context&, const Security& state, S::ScanCancel) {
    security::op_scan_cancel(*state);
    co_return Reply{Reply::Done{}};
}
async::Task<Reply> run_op(Context&, const Security& state, S::ExclusionList) {
    co_return security_reply(security::op_exclusion_list(*state));
}
async::Task<Reply> run_op(Context&, const Security& state, S::ExclusionAdd op) {
    co_return answer(security::op_exclusion_add(*state, op.path));
}
async::Task<Reply> run_op(Context&, const Security& state, S::ExclusionRemove op) {
    co_return answer(security::op_exclusion_remove(*state, op.path));
}
async::Task<Reply> run_op(Context&, const Security& state, S::History) {
    co_return security_reply(security::op_history(*state));
}
async::Task<Reply> run_op(Context& ctx, const Security& state, S::Update) {
    co_return co_await answer_job([state, conn = ctx.state->server]() -> Result<ipc::SecurityReply, Reply> {
        std::optional<server::ServerError> failed;
        auto out = security::op_update(*state, pack_fetcher(conn, state, failed));
        if (out) return ipc::SecurityReply{std::move(*out)};
        if (failed) return fail(server::error_reply(*failed));
        return fail(ipc::error_reply(out.error()));
    }, [](Reply r) { return r; });
}
// --- quarantine and real-time protection ---

Reply done_reply() { return Reply{Reply::Done{}}; }

async::Task<Reply> run_op(Context& ctx, const Security& state, S::Quarantine op) {
    co_return co_await answer_job([state, site = ctx.state->scan_site, ids = std::move(op.ids)]() -> Result<ipc::SecurityReply> {
        return ipc::SecurityReply{security::op_quarantine(*state, site->drives, ids)};
    });
}
async::Task<Reply> run_op(Context&, const Security& state, S::QuarantineList) {
    co_return security_reply(security::op_quarantine_list(*state));
}
async::Task<Reply> run_op(Context& ctx, const Security& state, S::Restore op) {
    const std::optional<uid_t> owner = ctx.owner_limit();
    co_return co_await answer_job([state, site = ctx.state->scan_site, id = std::move(op.id), owner]() -> Status {
        return security::op_restore(*state, site->drives, id, owner);
    });
}
async::Task<Reply> run_op(Context&, const Security& state, S::DeleteQuarantined op) {
    auto done = security::op_delete_quarantined(*state, op.id);
    co_return done ? done_reply() : ipc::error_reply(done.error());
}
async::Task<Reply> run_op(Context& ctx, const Security& state, S::RealtimeSet op) {
    co_return co_await answer_job([state, site = ctx.state->scan_site, enabled = op.enabled]() -> Status {
        return security::set_realtime(state, site, enabled);
    });
}

}  // namespace

async::Task<Reply> handle(Context& ctx, ipc::SecurityCall call) {
    Security state = ctx.state->security;
    if (!state) co_return ipc::security_unavailable_reply();
    co_return co_await std::visit([&](auto& op) { return run_op(ctx, state, std::move(op)); }, call.value);
}

}  // namespace vd::service
