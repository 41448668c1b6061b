#pragma once

#include "vd/base/version.hpp"

namespace vd::service {

using vd::kVersion;

}  // namespace vd::service
