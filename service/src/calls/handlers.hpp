#pragma once
// Every call's handler, one overload per arm of ipc::Call, each defined in the
// file of its feature under calls/. The dispatcher visits the call with these
// and has no fallback: an arm without a handler does not compile.
//
// `check` overloads refuse a call before the dispatcher takes the
// maintenance lock for it, so a refusal never waits behind a cleaning.

#include <optional>

#include "calls/context.hpp"
#include "vd/async/task.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::service {

using ipc::Call;
using ipc::Reply;

// The answer of every arm whose feature is not part of the service yet.
Reply not_available_reply();

// status.cpp
async::Task<Reply> handle(Context& ctx, Call::Ping call);
async::Task<Reply> handle(Context& ctx, Call::Status call);
async::Task<Reply> handle(Context& ctx, Call::About call);

// clean.cpp
std::optional<Reply> check(const Call::CleanRun& call);
async::Task<Reply> handle(Context& ctx, Call::CleanScan call);
async::Task<Reply> handle(Context& ctx, Call::CleanRun call);

// optimize.cpp
async::Task<Reply> handle(Context& ctx, Call::OptimizeSummary call);
async::Task<Reply> handle(Context& ctx, Call::OptimizeApply call);

// startup.cpp
async::Task<Reply> handle(Context& ctx, Call::StartupList call);
async::Task<Reply> handle(Context& ctx, Call::StartupSet call);

// processes.cpp
async::Task<Reply> handle(Context& ctx, Call::ProcessList call);
async::Task<Reply> handle(Context& ctx, Call::ProcessEnd call);

// advanced.cpp
async::Task<Reply> handle(Context& ctx, Call::AdvancedState call);
async::Task<Reply> handle(Context& ctx, Call::AdvancedApply call);

// history.cpp
async::Task<Reply> handle(Context& ctx, ipc::HistoryCall call);

// security.cpp, recover.cpp, uninstall.cpp, manage.cpp; support.cpp and
// server.cpp talk to the management server.
async::Task<Reply> handle(Context& ctx, ipc::SecurityCall call);
async::Task<Reply> handle(Context& ctx, ipc::RecoverCall call);
async::Task<Reply> handle(Context& ctx, ipc::UninstallCall call);
async::Task<Reply> handle(Context& ctx, ipc::SupportCall call);
async::Task<Reply> handle(Context& ctx, ipc::ManageCall call);
async::Task<Reply> handle(Context& ctx, ipc::ServerCall call);

}  // namespace vd::service
