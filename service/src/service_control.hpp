#pragma once
// The service's registration with the service manager: its fixed identity and
// the four actions of the command line.

#include "vd/base/result.hpp"
#include "vd/platform/service_manager.hpp"

#include <string_view>

namespace vd::service {

inline constexpr std::string_view SERVICE_NAME = "VeldrinService";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Veldrin Service";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    "Veldrin: limpieza, optimización, seguridad y soporte. Si se detiene, Veldrin pierde esas funciones.";
// polkit's actions of the service, beside the unit.
inline constexpr std::string_view POLICY_FILE = "org.veldrin.service.policy";
inline constexpr std::string_view FIXED_PIPE_NAME = R"(\\.\pipe\veldrin-service)";

// Each returns done or the error whose message the command line prints.
vd::Status install_service(vd::platform::ServiceManager& manager);
vd::Status uninstall_service(vd::platform::ServiceManager& manager);
vd::Status start_service(vd::platform::ServiceManager& manager);
vd::Status stop_service(vd::platform::ServiceManager& manager);

}  // namespace vd::service
