#pragma once
// The dispatcher: one decoded call in, exactly one reply out. Refusals and
// failures of the work become error replies; it never fails as an operation.

#include <memory>
#include <optional>

#include "calls/job.hpp"
#include "state.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::service {

// The call's policy row applied (the authority, elevation, the maintenance
// lock), then its handler.
async::Task<ipc::Reply> handle_call(std::shared_ptr<ServiceState> state, ipc::Call call, ipc::ClientInfo client);

// Nothing when both the client (root, or allowed by the authority for this
// call) and the service are elevated; otherwise the refusal to answer
// ("needs_admin", then "service_not_elevated").
std::optional<ipc::Reply> require_elevation(bool client_elevated, bool service_elevated);
// The same with this process's own rights.
std::optional<ipc::Reply> require_elevation(const ipc::ClientInfo& client);

}  // namespace vd::service
