/*
 * Derives the Windows folder locations from a drive map and environment values, and bundles them
 * with a registry that make_hive_registry builds or the caller hands in.
 */
#include "vd/platform/installation.hpp"

#include "vd/platform/wide_text.hpp"

namespace vd::platform {

WindowsFolders windows_folders(const DriveMap& drives, std::optional<std::string_view> system_drive,
                               std::optional<std::string_view> system_root) {
    // A system drive that is absent or not valid UTF-8 gives way to "C:", so the users folder
    // becomes "C:\Users".
    const std::string drive{system_drive && is_valid_utf8(*system_drive) ? *system_drive : "C:"};
    WindowsFolders folders;
    folders.drive_roots = drives.fixed_roots();
    folders.users_dir = drive + "\\Users";
    folders.windows_dir = system_root ? std::string{*system_root} : drive + "\\Windows";
    return folders;
}

Installation::Installation(DriveMap drives, WindowsFolders folders, WindowsEnv env)
    : drives_(std::move(drives)), folders_(std::move(folders)), env_(std::move(env)) {
    // The registry is made here, after the initializers, because it reads the moved-in drives_ and
    // folders_ members, not the emptied parameters.
    HiveRegistryOptions options;
    if (folders_.windows_dir) options.windows_dir = *folders_.windows_dir;
    registry_ = make_hive_registry(drives_, options);
}

Installation::Installation(DriveMap drives, WindowsFolders folders, WindowsEnv env,
                           std::unique_ptr<Registry> registry)
    : drives_(std::move(drives)),
      folders_(std::move(folders)),
      env_(std::move(env)),
      registry_(std::move(registry)) {}

}  // namespace vd::platform
