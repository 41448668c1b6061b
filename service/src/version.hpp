#pragma once

namespace vd::service {

inline constexpr const char* kVersion = VD_VERSION;

}  // namespace vd::service
