// history: the operation history's list, get and clear.

#include "calls/handlers.hpp"

namespace vd::service {

async::Task<Reply> handle(Context& ctx, ipc::HistoryCall call) {
    const auto& history = ctx.state->history;
    if (!history) co_return ipc::error_reply(ErrorCode::history_unavailable, "El historial no está disponible en este equipo.");
    co_return history->query(call);
}

}  // namespace vd::service
