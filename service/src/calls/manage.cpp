// Remote management settings and automatic maintenance: not part of this service yet.

#include "calls/handlers.hpp"

namespace vd::service {

async::Task<Reply> handle(Context&, ipc::ManageCall) { co_return not_available_reply(); }

}  // namespace vd::service
