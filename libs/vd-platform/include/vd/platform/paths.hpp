#pragma once
// Paths of the maintained Windows installation. Everything the system stores,
// compares, shows or sends is a Windows path ("C:\Users\ana\AppData\Local\Temp");
// the drive map turns one into a host path or a descriptor only at the edge.

#include "vd/base/result.hpp"
#include "vd/base/text_case.hpp"
#include "vd/base/unique_fd.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vd::platform {

// ---- Windows path text -------------------------------------------------------

constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Names and paths compare with vd::same_windows_name (vd/base/text_case.hpp).

// "C:\Users" + "ana" -> "C:\Users\ana"; no separator is doubled.
std::string win_join(std::string_view base, std::string_view name);
// "C:\Users\ana" -> "C:\Users"; "C:\Users" -> "C:\"; a drive root has no
// parent (empty result).
std::string_view win_parent(std::string_view path) noexcept;
// Last component: "C:\Users\ana" -> "ana"; "C:\" -> "".
std::string_view win_file_name(std::string_view path) noexcept;
// True when `path` is `folder` or lies below it, both made canonical
// (CanonicalPath below): "\\?\C:\Users\\Ana\x" is within "c:/users/ana".
// False when either has no canonical form.
bool win_is_within(std::string_view path, std::string_view folder);

// An absolute drive path taken apart: "\\?\C:\a\.\b\..\c" and "c:/a/c" both
// give drive 'C' and {"a", "c"}. "." and empty components are dropped, ".."
// goes up one component and never above the root, as Windows does.
struct WinPath {
    char drive = 'C';  // upper case
    std::vector<std::string_view> components;  // views into the parsed text
    bool had_dot = false;  // a "." component was dropped
    bool went_up = false;  // a ".." component was resolved
};
// Errors `invalid_path`: not absolute with a drive letter (relative, UNC,
// device paths), or a NUL in the text.
Result<WinPath> parse_win_path(std::string_view path);
// "C:\" followed by the components joined with "\".
std::string format_win_path(const WinPath& path);

// The one canonical form of a Windows path, the only form a rule compares
// (protected folders, allowed roots, exclusions, the security folder, the
// same drive). It is parse_win_path's reading, so a rule sees the very
// components a lookup reaches: the "\\?\" prefix, "/", doubled separators
// and "." make no difference, ".." is resolved. Names compare as Windows
// compares them (vd::same_windows_name); a name ending in dots or spaces is a
// name of its own, as it is to a lookup ("C:\Users." is not C:\Users: no
// host folder answers to it, or one that is not C:\Users does). Only the
// platform layer makes one.
class CanonicalPath {
public:
    // Errors `invalid_path`, as parse_win_path.
    static Result<CanonicalPath> parse(std::string_view text);

    char drive() const noexcept { return drive_; }  // upper case
    // "C:\" and the components joined with "\", each spelt as written.
    const std::string& text() const noexcept { return text_; }
    std::size_t depth() const noexcept { return parts_.size(); }
    std::string_view component(std::size_t i) const noexcept {
        return std::string_view(text_).substr(parts_[i].first, parts_[i].second);
    }
    // The last component; empty for a drive root.
    std::string_view name() const noexcept { return parts_.empty() ? std::string_view{} : component(depth() - 1); }
    // The text held "." or ".." components (rules that refuse them ask).
    bool had_dot() const noexcept { return had_dot_; }
    bool went_up() const noexcept { return went_up_; }

    // This path is `folder` or lies below it.
    bool is_within(const CanonicalPath& folder) const noexcept;
    // This path lies below `folder` and is not `folder` itself.
    bool is_below(const CanonicalPath& folder) const noexcept;
    friend bool same_path(const CanonicalPath& a, const CanonicalPath& b) noexcept;

private:
    CanonicalPath() = default;
    std::string text_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts_;  // offset and length in text_
    char drive_ = 'C';
    bool had_dot_ = false;
    bool went_up_ = false;
};

// Text for the interface: each invalid UTF-8 sequence (a host name that no
// Windows name could produce) becomes U+FFFD.
std::string display_text(std::string_view bytes);
void append_display_text(std::string& out, std::string_view bytes);

// ---- drive map ---------------------------------------------------------------

enum class DriveType : std::uint8_t { fixed, removable, network, cdrom, ramdisk };

struct Drive {
    char letter = 'C';      // upper case
    std::string host_root;  // absolute host folder, no trailing "/" (except "/")
    DriveType type = DriveType::fixed;
    friend bool operator==(const Drive&, const Drive&) = default;
};

// The one translation point between drive letters and host folders, from
// VELDRIN_DRIVES ("C=/mnt/windows,E=/media/usb:removable"); without it C: is "/".
class DriveMap {
public:
    // C: is "/", fixed.
    DriveMap();

    // Drives in any order; kept in letter order. Errors `invalid_config`: a
    // letter outside A-Z, a letter given twice, a host root that is not absolute.
    static Result<DriveMap> from_list(std::vector<Drive> drives);
    // "L=/host/folder[:type]" entries separated by ",", type one of fixed,
    // removable, network, cdrom, ramdisk; blanks around entries ignored.
    static Result<DriveMap> parse(std::string_view text);
    // VELDRIN_DRIVES when set (and not empty), otherwise the default map.
    static Result<DriveMap> from_env();

    std::span<const Drive> drives() const noexcept { return drives_; }
    const Drive* drive(char letter) const noexcept;
    // "C:\" for every fixed drive, in letter order.
    std::vector<std::string> fixed_roots() const;

    // Windows path -> host path. A component without an exact match on the
    // host is looked up without regard to ASCII case; missing components are
    // kept as written. Links below the drive root are not followed while
    // looking up. For showing and for outside tools; to reach the folder
    // itself safely use open_dir. Errors: `invalid_path`, `not_found` (drive
    // not mapped).
    Result<std::string> to_host(std::string_view win_path) const;
    // Host path -> Windows path under the drive whose root holds it (the
    // longest root wins); none when no drive holds it.
    std::optional<std::string> to_windows(std::string_view host_path) const;

    // The drive root as an open folder (O_DIRECTORY|O_CLOEXEC; the root itself
    // is configuration and may be reached through links).
    Result<unique_fd> open_root(char letter) const;
    // Opens a folder of the installation descriptor-relatively from its drive
    // root: every component with O_NOFOLLOW, never crossing into another file
    // system, matched case-insensitively when no exact match exists. Errors:
    // `invalid_path`, `not_found`, `io_error`.
    Result<unique_fd> open_dir(std::string_view win_path) const;

private:
    explicit DriveMap(std::vector<Drive> drives) : drives_(std::move(drives)) {}
    std::vector<Drive> drives_;  // letter order, letters unique
};

}  // namespace vd::platform
