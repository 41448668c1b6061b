#pragma once
// The ground the leftover search and the removal share: the machine's
// profiles and program folders, the folders leftovers may come from, name
// keys, and the file-system steps, all over Windows paths of the maintained
// installation. Every file-system step opens folders descriptor-relatively
// from the drive root and never follows a link (a symbolic link or a mount
// point reads as a reparse point).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/walk.hpp"
#include "vd/uninstall/host.hpp"

namespace vd::platform {
class Installation;
}  // namespace vd::platform

namespace vd::uninstall {

struct UserProfile {
    std::string name;    // the folder's own name
    std::string folder;  // C:\Users\<name>
    std::optional<std::string> sid;
    friend bool operator==(const UserProfile&, const UserProfile&) = default;
};

struct ProfileContext {
    std::vector<std::string> program_files;  // ProgramFiles, ProgramFiles(x86)
    std::vector<UserProfile> profiles;
    std::optional<std::string> program_data;
    std::string public_desktop;
    std::optional<std::string> windows_dir;
    // CommonProgramFiles, CommonProgramFiles(x86), CommonProgramW6432: shared
    // by many programs, never one application's folder.
    std::vector<std::string> common_program_files;
};

// Built afresh for every search and removal; never fails.
ProfileContext profile_context(const platform::Installation& installation);

std::vector<std::string> allowed_leftover_roots(const ProfileContext& context);
std::vector<std::string> common_shortcut_dirs(const ProfileContext& context);
std::vector<std::string> profile_app_data_dirs(std::string_view profile_folder);
std::vector<std::string> profile_known_dirs(std::string_view profile_folder);
// Desktop and Start Menu roots, where only shortcut files belong to an
// application, never a folder.
bool is_shortcut_root(std::string_view folder);

// The letters and numbers of the text, lower-cased (full mapping).
std::string name_key(std::string_view text);
// Fewer than 4 bytes, or one of the generic words.
bool is_generic_name(std::string_view key);
// Lower-cased (full mapping) with every "/" as "\": a search text (categories,
// the seen list), never a rule; rules compare platform::CanonicalPath.
std::string normalize_path(std::string_view path);
// The folder may be proposed or removed: a canonical drive path without "."
// or "..", at least two named components, outside the Windows folder, and
// neither one of the known folders nor an ancestor of one.
bool is_removable_path(std::string_view folder, const ProfileContext& context);
// The roots an application's leftovers may lie in: all for a machine-wide
// one; for one registered in a user's hive, only that user's seven.
std::vector<std::string> allowed_roots_for(const InstalledApp& app, const ProfileContext& context);
// Whether `folder` may be the application's own folder: removable, and
// strictly inside one of its allowed roots that is no shortcut root.
bool may_be_app_folder(const InstalledApp& app, std::string_view folder, const ProfileContext& context);
// The user's own folders that are never a leftover: Documents, Downloads,
// Desktop, Pictures, Music, Videos.
std::vector<std::string> profile_personal_dirs(std::string_view profile_folder);

// Whether another application's install location is `folder` or lies inside it.
bool other_app_contains(const std::vector<InstalledApp>& others, const platform::CanonicalPath& folder);
// Trailing "\" and "/" removed.
std::string_view trim_trailing_separators(std::string_view path);

// ---- the file system ---------------------------------------------------------

// Where a path is on the installation: its holding folder, open, and its own
// entry there, every component opened without following a link. For a drive
// root, `root` is the open root and `parent` is not set. `link_on_way` tells
// that a folder on the way was a link (so the path could not be reached).
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};
struct LocatedEntry {
    vd::unique_fd parent;
    vd::unique_fd root;
    std::string name;  // the host name inside parent
    platform::EntryStat st;
    std::string canonical;  // "C:" and the components as stored
    std::vector<FileId> way;  // the drive root and every folder opened on the way, outermost first

    FileId id() const noexcept { return {st.dev, st.ino}; }
    // The entry lies below the folder, by the host folders it was reached through.
    bool reached_through(const FileId& folder) const noexcept;
};
std::optional<LocatedEntry> locate_win_path(const platform::DriveMap& drives, std::string_view path,
                                            bool* link_on_way = nullptr);

// A path's own metadata, never following a link.
std::optional<platform::EntryStat> stat_win_path(const platform::DriveMap& drives, std::string_view path);
// The path in the installation's own spelling ("C:\" and each component as
// stored); none when it is missing or any component is a link.
std::optional<std::string> canonical_win_path(const platform::DriveMap& drives, std::string_view path);
bool matches_any_canonical(const platform::DriveMap& drives, const std::vector<std::string>& folders,
                           std::string_view path);

// Walks at most this many entries per size.
inline constexpr std::uint64_t max_size_entries = 200'000;
// Bytes below the folder; links count nothing and are not entered.
std::uint64_t folder_size(const platform::DriveMap& drives, std::string_view folder);
std::uint64_t path_size(const platform::DriveMap& drives, std::string_view path);

struct FolderEntry {
    std::string name;  // as text (invalid bytes as U+FFFD)
    std::string path;
    bool is_dir = false;
};
// One level, links and unreadable entries left out; empty when unreadable.
std::vector<FolderEntry> list_folder_entries(const platform::DriveMap& drives, std::string_view folder);

// Four key-path components against four names, ASCII case ignored.
bool same_components(const std::vector<std::string_view>& parts, const std::string_view (&names)[4]);

// The text a failed deletion shows: the access-denied hint, or the error's own.
std::string removal_error_text(const vd::Error& error);

}  // namespace vd::uninstall
