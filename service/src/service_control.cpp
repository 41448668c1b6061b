/*
 * Hands four service actions to the given manager under one fixed name, so that all address the
 * same registration.
 */
#include "service_control.hpp"

#include "calls/policy.hpp"

namespace vd::service {

vd::Status install_service(vd::platform::ServiceManager& manager) {
    // When the program's path can't be found, that error is returned and the manager is never
    // called.
    auto program = VD_TRY(vd::platform::current_program_path());
    return manager.install({std::string(SERVICE_NAME), std::string(SERVICE_DESCRIPTION), std::move(program),
                            std::string(POLICY_FILE), render_policy_file()});
}

vd::Status uninstall_service(vd::platform::ServiceManager& manager) {
    return manager.uninstall(SERVICE_NAME, POLICY_FILE);
}

vd::Status start_service(vd::platform::ServiceManager& manager) { return manager.start(SERVICE_NAME); }

vd::Status stop_service(vd::platform::ServiceManager& manager) { return manager.stop(SERVICE_NAME); }

}  // namespace vd::service
