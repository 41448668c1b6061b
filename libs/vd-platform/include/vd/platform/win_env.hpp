#pragma once
// The environment a Windows service would see on the maintained
// installation: the standard Windows variables with their usual values,
// each replaceable through the service process's own environment (tests and
// unusual installations set SystemRoot, ProgramData and the like). Names are
// compared without regard to case, as Windows compares them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::platform {

class WindowsEnv {
public:
    WindowsEnv() = default;  // empty: nothing is set

    // The standard variables of a LocalSystem service on an installation in
    // C:\Windows, overridden by process variables of the same names; process
    // values that are not valid UTF-8 leave the variable unset.
    static WindowsEnv service_defaults();

    // Sets or replaces a variable.
    void set(std::string name, std::string value);
    void unset(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> vars_;
};

}  // namespace vd::platform
