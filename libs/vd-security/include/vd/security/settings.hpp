#pragma once
// The user's security settings (settings.json of the security folder) and the
// exclusion rule that scans, external-engine results, real-time protection
// and the quarantine all obey.
//
// Exclusions are Windows paths compared in their canonical form, component by
// component, as Windows compares names: a stored path excludes itself and
// everything below it, under any spelling; nothing is resolved against a disk.

#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/platform/paths.hpp"
#include "vd/security/folder.hpp"

namespace vd::security {

struct Settings {
    bool realtime = false;
    std::vector<std::string> exclusions;  // as entered (trimmed), in the order added
    friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings file's text: pretty JSON, two-space indent, no final line feed.
std::string render_security_settings(const Settings& settings);
// Reads settings.json's bytes; none when they are not valid settings.
std::optional<Settings> parse_security_settings(std::string_view bytes);

// Missing, unreadable or invalid file: the defaults, silently. Never fails.
Settings load_security_settings(SecurityFolder& folder);
// Writes through settings.json.tmp (new file, fsync) and renames it into
// place. Error: the write's or the rename's text (`bad_request`).
vd::Status save_security_settings(SecurityFolder& folder, const Settings& settings);
// One read-change-write under the folder's settings lock. A file that exists
// but is not valid settings is first kept aside as settings.json.damaged
// (.1, .2, … when taken) so the change never destroys what it could not read.
template <class F>
vd::Status change_security_settings(SecurityFolder& folder, F&& change);

// A path is excluded when it is a root or lies below one, both made
// canonical (vd::platform::CanonicalPath): "\\?\C:\Juegos", "c:/JUEGOS/" and
// "C:\Juegos." are one exclusion, and "C:\Juegos\..\Windows" is not below
// it. A root or a path with no canonical form (a network or relative path,
// an empty text) excludes nothing and is excluded by nothing.
bool path_is_excluded(const std::vector<std::string>& roots, std::string_view path);

// The same test with the roots made canonical once, for walks that ask it of
// every file.
class ExclusionKeys {
public:
    explicit ExclusionKeys(const std::vector<std::string>& roots);
    bool excludes(std::string_view path) const;

private:
    std::vector<vd::platform::CanonicalPath> keys_;
};

std::vector<std::string> list_exclusions(SecurityFolder& folder);
// The stored exclusions, read afresh from the file at every call.
std::vector<std::string> exclusion_roots(SecurityFolder& folder);
bool read_realtime_flag(SecurityFolder& folder);

// Refusals (`bad_request`): "indica una carpeta o archivo concreto con su ruta
// completa (no una unidad entera)" for a text with no canonical form (not a
// drive path of the installation: relative, network, holding a NUL); "no se
// puede excluir una unidad entera" for a drive root. A path already stored
// under another spelling is not added again (the file is still rewritten).
vd::Status add_exclusion(SecurityFolder& folder, std::string_view text);
// Drops every stored exclusion that is the same path; none is no error.
vd::Status remove_exclusion(SecurityFolder& folder, std::string_view text);

// --- implementation of the template ---------------------------------------------
namespace detail {
struct LoadedSettings {
    Settings settings;
    bool exists = false;  // some file is there (valid or not)
    bool valid = false;
};
LoadedSettings load_settings_detail(SecurityFolder& folder);
vd::Status keep_damaged_settings(SecurityFolder& folder);
vd::Status write_settings_file(SecurityFolder& folder, const Settings& settings);
}  // namespace detail

template <class F>
vd::Status change_security_settings(SecurityFolder& folder, F&& change) {
    std::lock_guard lock(folder.settings_lock);
    auto loaded = detail::load_settings_detail(folder);
    change(loaded.settings);
    if (loaded.exists && !loaded.valid) VD_TRYV(detail::keep_damaged_settings(folder));
    return detail::write_settings_file(folder, loaded.settings);
}

}  // namespace vd::security
