// security: exclusions, the event history and the signature-pack update.
// The scans, the quarantine, the status and real-time protection are not
// part of this service yet.

#include "calls/handlers.hpp"
#include "calls/job.hpp"
#include "vd/security/quarantine.hpp"
#include "vd/security/realtime.hpp"
#include "vd/security/state.hpp"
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

// What the quarantine and the watcher reach of the installation.
security::ScanSitePtr quarantine_site(Context& ctx) { return security::site_of_installation(ctx.state->installation); }

async::Task<Reply> run_op(Context& ctx, const Security& state, S::Quarantine op) {
    co_return co_await answer_job([state, site = quarantine_site(ctx), ids = std::move(op.ids)]() -> Result<ipc::SecurityReply> {
        return ipc::SecurityReply{security::op_quarantine(*state, site->drives, ids)};
    });
}
async::Task<Reply> run_op(Context&, const Security& state, S::QuarantineList) {
    co_return security_reply(security::op_quarantine_list(*state));
}
async::Task<Reply> run_op(Context& ctx, const Security& state, S::Restore op) {
    co_return co_await answer_job([state, site = quarantine_site(ctx), id = std::move(op.id)]() -> Status {
        return security::op_restore(*state, site->drives, id);
    });
}
async::Task<Reply> run_op(Context&, const Security& state, S::DeleteQuarantined op) {
    auto done = security::op_delete_quarantined(*state, op.id);
    co_return done ? done_reply() : ipc::error_reply(done.error());
}
async::Task<Reply> run_op(Context& ctx, const Security& state, S::RealtimeSet op) {
    co_return co_await answer_job([state, site = quarantine_site(ctx), enabled = op.enabled]() -> Status {
        return security::set_realtime(state, site, enabled);
    });
}
// The operations still to come answer as before.
async::Task<Reply> run_op(Context&, const Security&, auto) { co_return not_available_reply(); }

}  // namespace

async::Task<Reply> handle(Context& ctx, ipc::SecurityCall call) {
    Security state = ctx.state->security;
    if (!state) co_return ipc::security_unavailable_reply();
    co_return co_await std::visit([&](auto& op) { return run_op(ctx, state, std::move(op)); }, call.value);
}

}  // namespace vd::service
