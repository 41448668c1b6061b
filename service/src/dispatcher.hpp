#pragma once
// The dispatcher: one decoded call in, exactly one reply out. Refusals and
// failures of the work become error replies; it never fails as an operation.

#include <memory>
#include <optional>

#include "state.hpp"
#include "vd/base/result.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::service {

async::Task<ipc::Reply> handle_call(std::shared_ptr<ServiceState> state, ipc::Call call, ipc::ClientInfo client);

// Nothing when both the client and the service are elevated; otherwise the
// refusal to answer ("needs_admin", then "service_not_elevated").
std::optional<ipc::Reply> require_elevation(const ipc::ClientInfo& client);

// The answer to a blocking job that threw or could not run.
ipc::Reply join_failure_reply(const Error& failure);

inline constexpr int kSummaryCacheSecs = 30;

}  // namespace vd::service
