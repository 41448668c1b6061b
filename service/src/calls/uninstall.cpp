// The uninstaller and program leftovers: not part of this service yet.

#include "calls/handlers.hpp"

namespace vd::service {

async::Task<Reply> handle(Context&, ipc::UninstallCall) { co_return not_available_reply(); }

}  // namespace vd::service
