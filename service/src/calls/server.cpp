// The management server's address: not part of this service yet.

#include "calls/handlers.hpp"

namespace vd::service {

async::Task<Reply> handle(Context&, ipc::ServerCall) { co_return not_available_reply(); }

}  // namespace vd::service
