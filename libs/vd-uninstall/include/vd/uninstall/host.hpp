#pragma once
// The uninstaller's registry: a table of functions, so another implementation
// can stand in for the one over the installation's hives without any change
// to the search or the removal.
//
// Key texts are "HKLM\<path>" for the machine (the 64-bit view; the path's
// first component is the hive, "SOFTWARE") and "HKU\<SID>\<path>" for a
// loaded user hive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vd/base/result.hpp"

namespace vd::platform {
class Installation;
}

namespace vd::uninstall {

struct RegLocation {
    std::string path;                // below the root, components separated by "\"
    std::optional<std::string> sid;  // none: HKLM; a SID: that user's hive under HKU
    friend bool operator==(const RegLocation&, const RegLocation&) = default;
};

// "HKLM\{path}" or "HKU\{sid}\{path}".
std::string reg_location_text(const RegLocation& location);
// Back from the text form: the root compared without regard to ASCII case;
// a user SID must start with "S-1-" and never names a "_Classes" hive.
std::optional<RegLocation> parse_reg_location(std::string_view text);
// The parent and the last key name; none when the path holds no "\".
std::optional<std::pair<RegLocation, std::string>> split_key_path(const RegLocation& location);

// One application of an Uninstall key.
struct InstalledApp {
    std::string id;  // FNV-1a of the lower-cased uninstall_key, 16 hex digits
    std::string name;
    std::string publisher;
    std::string version;
    std::string uninstall_key;  // "HKLM\SOFTWARE\...\Uninstall\Foo", letter case as read
    std::optional<std::string> install_location;
    std::optional<std::string> uninstall_string;
    std::optional<std::string> quiet_uninstall_string;
    std::optional<std::uint64_t> size_kb;
    std::optional<std::string> install_date;
    std::optional<std::string> sid;  // the user hive it was read from; none for the machine
    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

// 16 lower-case hex digits of the FNV-1a 64-bit hash of the text's bytes.
std::string fnv1a_hex(std::string_view text);

struct UninstallHost {
    // Sorted by lower-cased name, stable in reading order; never fails.
    std::function<std::vector<InstalledApp>()> list_installed_apps;
    std::function<bool(const RegLocation&)> reg_key_exists;
    // Empty when the key cannot be read.
    std::function<std::vector<std::string>(const RegLocation&)> reg_subkeys;
    // Text values only (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ), as text.
    std::function<std::vector<std::pair<std::string, std::string>>(const RegLocation&)> reg_values;
    // The key and everything below it as a .reg file, created exclusively
    // (an existing file is never replaced).
    std::function<vd::Status(const RegLocation&, const std::filesystem::path&)> export_reg_key;
    std::function<vd::Status(const RegLocation&)> delete_reg_key;
    std::function<vd::Status(const RegLocation&, std::string_view value_name)> delete_reg_value;
    // Loaded user hives: names "S-1-5-21-…", never "…_Classes".
    std::function<std::vector<std::string>()> user_sids;
    // Names of every value of the key, of any type; none when the key cannot
    // be read. A key is empty only when this is an empty list.
    std::function<std::optional<std::vector<std::string>>(const RegLocation&)> reg_value_names;
};

// The host over the installation's hive files. Holds the installation.
UninstallHost installation_host(std::shared_ptr<const platform::Installation> installation);

// Hive reading limits: Uninstall entries with longer texts are read as
// missing values, so one oversized value never swamps a listing.
inline constexpr std::size_t max_reg_text_bytes = 32 * 1024;

}  // namespace vd::uninstall
