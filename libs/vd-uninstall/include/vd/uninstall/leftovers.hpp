#pragma once
// What an application leaves behind: folders and shortcuts named like it in
// the program, data and shortcut folders, its settings keys, its Uninstall
// entry and the Run values that start it. The search only reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/uninstall/host.hpp"
#include "vd/uninstall/profile.hpp"

namespace vd::uninstall {

enum class LeftoverKind : std::uint8_t { folder, file, reg_key, reg_value };

// "folder", "file", "reg_key", "reg_value".
std::string_view wire_name(LeftoverKind kind);

struct LeftoverItem {
    std::string id;  // FNV-1a of the lower-cased identifier text, 16 hex digits
    LeftoverKind kind = LeftoverKind::folder;
    std::string target;  // a Windows path, or a key text "HKLM\…" / "HKU\…\…"
    std::optional<std::string> value_name;
    std::optional<std::string> vendor;  // the publisher folder or key it was found in
    std::string category;
    std::string why;
    std::uint64_t size = 0;
    bool review = false;
    friend bool operator==(const LeftoverItem&, const LeftoverItem&) = default;
};

// The name variants the search matches against, in order.
std::vector<std::string> name_variants(const InstalledApp& app);
// The name with trailing noise words (versions, architectures, languages) removed.
std::string strip_noise_words(std::string_view name);

// Sorted: safe first, then by category, then larger first. `others` is the
// current list of installed applications (the searched one is skipped in it).
std::vector<LeftoverItem> search_leftovers(const InstalledApp& app, const ProfileContext& context,
                                           const UninstallHost& host, const platform::DriveMap& drives,
                                           const std::vector<InstalledApp>& others);

}  // namespace vd::uninstall
