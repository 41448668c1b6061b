#pragma once
// Which calls are operations worth keeping in the history (read from the
// calls' policy rows), and how a reply closes their record.

#include <optional>
#include <string>
#include <string_view>

#include "calls/policy.hpp"
#include "vd/ipc/calls.hpp"
#include "vd/ipc/reply.hpp"

namespace vd::service {

// The plan for a call, or nothing when the call is not recorded.
std::optional<RecordingPlan> recording_plan(const ipc::Call& call);

struct RecordOutcome {
    std::string status;
    std::string summary;
    std::optional<std::string> error;
};

// Status, summary and error with which a reply closes its record.
RecordOutcome record_outcome(const ipc::Reply& reply);

// The final component of a Windows or Unix path, or "(raíz)" when there is
// none (a bare drive, an empty text, a path ending in "..").
std::string last_path_component(std::string_view path);

}  // namespace vd::service
