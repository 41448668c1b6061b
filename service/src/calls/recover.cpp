// File recovery from volumes, disks and images: not part of this service yet.

#include "calls/handlers.hpp"

namespace vd::service {

async::Task<Reply> handle(Context&, ipc::RecoverCall) { co_return not_available_reply(); }

}  // namespace vd::service
