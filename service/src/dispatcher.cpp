#include "dispatcher.hpp"

#include <utility>

#include "calls/handlers.hpp"
#include "calls/policy.hpp"
#include "data_dir.hpp"

namespace vd::service {

namespace {

constexpr std::string_view kNeedsAdmin =
    "Esta función necesita que Veldrin se ejecute como administrador. Reinicia la aplicación como administrador.";
constexpr std::string_view kServiceNotElevated =
    "El servicio de Veldrin se inició sin permisos de administrador y Windows no le deja leer discos. Cierra "
    "Veldrin por completo y ábrelo con «Ejecutar como administrador», o usa la versión instalada, cuyo servicio "
    "ya tiene esos permisos.";

template <class C>
async::Task<Reply> dispatch(Context ctx, CallPolicy policy, C call) {
    if (policy.elevation == Elevation::admin) {
        if (auto refusal = require_elevation(ctx.client, ctx.state->service_elevated()))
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

std::optional<ipc::Reply> require_elevation(const ipc::ClientInfo& client, bool service_elevated) {
    if (!client.elevated) return ipc::error_reply(ErrorCode::needs_admin, std::string(kNeedsAdmin));
    if (!service_elevated) return ipc::error_reply(ErrorCode::service_not_elevated, std::string(kServiceNotElevated));
    return std::nullopt;
}

std::optional<ipc::Reply> require_elevation(const ipc::ClientInfo& client) {
    return require_elevation(client, is_elevated());
}

async::Task<ipc::Reply> handle_call(std::shared_ptr<ServiceState> state, ipc::Call call, ipc::ClientInfo client) {
    CallPolicy policy = call_policy(call);
    Context ctx{state, client, state->installation};
    return std::visit(
        [&](auto& c) { return dispatch(std::move(ctx), std::move(policy), std::move(c)); }, call.value);
}

}  // namespace vd::service
