#pragma once
// The text of a failed system call, as users see it: the system's message in
// Spanish, then " (os error N)".

#include <string>
#include <string_view>

namespace vd {

// Spanish message for the common codes, the C library's text otherwise.
std::string os_error_message(int errno_value);

// os_error_message(errno_value) + " (os error " + errno_value + ")".
std::string os_error_text(int errno_value);

// "what: " + os_error_text(errno_value): the failed step, then the cause.
std::string os_error(int errno_value, std::string_view what);

}  // namespace vd
