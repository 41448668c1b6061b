#pragma once
// The display text of a failed system call, as users see it:
// the system's message, then " (os error N)".

#include <string>

namespace vd::platform {

// Spanish message for the common codes, the C library's text otherwise.
std::string os_error_message(int err);

// os_error_message(err) + " (os error " + err + ")".
std::string os_error_text(int err);

}  // namespace vd::platform
