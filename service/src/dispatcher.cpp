#include "dispatcher.hpp"

#include <utility>

#include "calls/handlers.hpp"
#include "calls/policy.hpp"
#include "data_dir.hpp"
#include "vd/base/log.hpp"
#include "vd/platform/authority.hpp"

namespace vd::service {

namespace {

constexpr std::string_view kNeedsAdmin =
    "Esta función necesita que Veldrin se ejecute como administrador. Reinicia la aplicación como administrador.";
constexpr std::string_view kServiceNotElevated =
    "El servicio de Veldrin se inició sin permisos de administrador y Windows no le deja leer discos. Cierra "
    "Veldrin por completo y ábrelo con «Ejecutar como administrador», o usa la versión instalada, cuyo servicio "
    "ya tiene esos permisos.";

constexpr std::string_view kLogTarget = "vd_service";

// Whether the authority lets this peer make a call of `feature`. Root always
// may and is never asked, so root acts with no bus at all. Asked anew for
// every call: a verdict is never carried to another call or connection.
async::Task<bool> authorised(const Context& ctx, Feature feature) {
    if (ctx.client.elevated) co_return true;
    const FeatureAction* action = feature_action(feature);
    if (!action) co_return false;
    const ipc::ClientInfo& client = ctx.client;
    // The job keeps its own share of the pidfd, should the connection end first.
    auto asked = co_await async::run_blocking([authority = ctx.state->authority, client, id = action->id] {
        platform::AuthorityRequest request{
            .action = id,
            .subject = {.pid = static_cast<std::uint32_t>(client.pid),
                        .start_ticks = client.start_ticks,
                        .uid = client.uid,
                        .pidfd = client.pidfd ? client.pidfd->get() : -1},
            .allow_interaction = true,
        };
        return authority->check(request);
    });
    if (!asked) {
        vd::log::warn(kLogTarget, "no se pudo preguntar a polkit por {}: {}", action->id, asked.error().message);
        co_return false;
    }
    if (!*asked) {
        vd::log::warn(kLogTarget, "polkit no responde, solo root puede hacer {} (uid {}, pid {}): {}", action->id,
                      client.uid, client.pid, asked->error().message);
        co_return false;
    }
    if (**asked == platform::AuthorityVerdict::allowed) co_return true;
    vd::log::info(kLogTarget, "polkit no autoriza {} al uid {} (pid {}){}", action->id, client.uid, client.pid,
                  **asked == platform::AuthorityVerdict::challenge ? ": hace falta autenticarse" : "");
    co_return false;
}

template <class C>
async::Task<Reply> dispatch(Context ctx, CallPolicy policy, C call) {
    if (policy.access != Access::look && !ctx.elevated) {
        ctx.elevated = co_await authorised(ctx, policy.feature);
        // An admin call refused here meets its own guard below (or in its handler);
        // a peer refused an act_own call still acts on what is its own.
        if (!ctx.elevated && policy.access == Access::act)
            co_return ipc::error_reply(ErrorCode::needs_admin, std::string(kNeedsAdmin));
    }
    if (policy.elevation == Elevation::admin) {
        if (auto refusal = require_elevation(ctx.elevated, ctx.state->service_elevated()))
            co_return std::move(*refusal);
    }
    if constexpr (requires { check(call); }) {
        if (auto refusal = check(call)) co_return std::move(*refusal);
    }
    if (policy.maintenance == Maintenance::held) {
        auto guard = co_await ctx.state->maintenance_lock.lock();
        co_return co_await handle(ctx, std::move(call));
    }
    co_return co_await handle(ctx, std::move(call));
}

}  // namespace

Reply not_available_reply() {
    return ipc::error_reply(ErrorCode::internal, "Esta función todavía no está disponible en el servicio.");
}

ipc::Reply join_failure_reply(const Error& failure) { return ipc::error_reply(ErrorCode::internal, failure.message); }

std::optional<ipc::Reply> require_elevation(bool client_elevated, bool service_elevated) {
    if (!client_elevated) return ipc::error_reply(ErrorCode::needs_admin, std::string(kNeedsAdmin));
    if (!service_elevated) return ipc::error_reply(ErrorCode::service_not_elevated, std::string(kServiceNotElevated));
    return std::nullopt;
}

std::optional<ipc::Reply> require_elevation(const ipc::ClientInfo& client) {
    return require_elevation(client.elevated, is_elevated());
}

async::Task<ipc::Reply> handle_call(std::shared_ptr<ServiceState> state, ipc::Call call, ipc::ClientInfo client) {
    CallPolicy policy = call_policy(call);
    const bool elevated = client.elevated;
    Context ctx{state, std::move(client), state->installation, elevated};
    return std::visit(
        [&](auto& c) { return dispatch(std::move(ctx), std::move(policy), std::move(c)); }, call.value);
}

}  // namespace vd::service
