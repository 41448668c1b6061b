/*
 * Holds Windows environment variables as a list of name and value pairs that is searched from the
 * front, with names compared by same_windows_name. The service defaults start from a fixed table,
 * and for each name in it a value from the process's own environment takes precedence. Variables
 * of the process that the table does not name are not copied.
 */
#include "vd/platform/win_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "vd/platform/paths.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::platform {
namespace {


}  // namespace

WindowsEnv WindowsEnv::service_defaults() {
    static const std::pair<const char*, const char*> defaults[] = {
        {"SystemDrive", "C:"},
        {"SystemRoot", "C:\\Windows"},
        {"windir", "C:\\Windows"},
        {"ProgramFiles", "C:\\Program Files"},
        {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"ProgramW6432", "C:\\Program Files"},
        {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
        {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
        {"CommonProgramW6432", "C:\\Program Files\\Common Files"},
        {"ProgramData", "C:\\ProgramData"},
        {"ALLUSERSPROFILE", "C:\\ProgramData"},
        {"PUBLIC", "C:\\Users\\Public"},
        {"ComSpec", "C:\\Windows\\system32\\cmd.exe"},
        {"TEMP", "C:\\Windows\\TEMP"},
        {"TMP", "C:\\Windows\\TEMP"},
        {"USERPROFILE", "C:\\Windows\\system32\\config\\systemprofile"},
        {"APPDATA", "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming"},
        {"LOCALAPPDATA", "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local"},
        {"OS", "Windows_NT"},
    };
    WindowsEnv env;
    for (const auto& [name, value] : defaults) {
        // The process may spell the name in any case (PROGRAMDATA).
        std::optional<std::string> own;
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const std::size_t eq = entry.find('=');
            // Entries without '=' are passed over, and the first matching spelling wins. "TEMP="
            // yields an empty but present value, so the default is not used for it.
            if (eq != std::string_view::npos && vd::same_windows_name(entry.substr(0, eq), name)) {
                own = std::string(entry.substr(eq + 1));
                break;
            }
        }
        // There is a third outcome: an own value that is not valid UTF-8 leaves the name unset,
        // and the default does not step in.
        if (!own) {
            env.set(name, value);
        } else if (is_valid_utf8(*own)) {
            env.set(name, std::move(*own));
        }
    }
    return env;
}

// Replacing a value keeps the entry's place and the spelling it was first stored with, so a name
// occurs once in the list.
void WindowsEnv::set(std::string name, std::string value) {
    for (auto& [n, v] : vars_) {
        if (vd::same_windows_name(n, name)) {
            v = std::move(value);
            return;
        }
    }
    vars_.emplace_back(std::move(name), std::move(value));
}

void WindowsEnv::unset(std::string_view name) {
    std::erase_if(vars_, [&](const auto& p) { return vd::same_windows_name(p.first, name); });
}

std::optional<std::string> WindowsEnv::get(std::string_view name) const {
    for (const auto& [n, v] : vars_)
        if (vd::same_windows_name(n, name)) return v;
    return std::nullopt;
}

}  // namespace vd::platform
