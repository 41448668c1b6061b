#pragma once
// The cores this process may run on: its affinity mask, which a service
// manager, a container or a technician's taskset may narrow below the
// machine's count. Threads sized by the machine alone would crowd the few
// cores given.

#include <cstddef>

namespace vd {

// At least one.
std::size_t usable_cores() noexcept;

}  // namespace vd
