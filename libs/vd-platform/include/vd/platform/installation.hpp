#pragma once
// The maintained Windows installation as every feature reaches it: the drive
// map, the device map of its volumes and disks, the folders cleaning and the
// registry start from, the registry, the Windows environment and the program
// runner. The service builds one at start-up and shares it read-only; tests
// build theirs over a private folder.
//
// Registry and runner are safe to use from several jobs at once (the
// registry holds one lock per open hive; the runner is read-only once shared).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/platform/devices.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/registry.hpp"
#include "vd/platform/runner.hpp"
#include "vd/platform/win_env.hpp"

namespace vd::platform {

// The installation's own folders, as Windows paths.
struct WindowsFolders {
    std::vector<std::string> drive_roots;    // "C:\" per fixed drive, letter order
    std::optional<std::string> users_dir;    // {SystemDrive}\Users
    std::optional<std::string> windows_dir;  // SystemRoot, or {SystemDrive}\Windows
    friend bool operator==(const WindowsFolders&, const WindowsFolders&) = default;
};

// From the drive map and the values of SystemDrive ("C:" when unset or not
// valid text) and SystemRoot (used as given).
WindowsFolders windows_folders(const DriveMap& drives, std::optional<std::string_view> system_drive,
                               std::optional<std::string_view> system_root);

class Installation {
public:
    // The registry is the hives of `drives` below folders.windows_dir
    // (C:\Windows when none), each read when first used.
    Installation(DriveMap drives, WindowsFolders folders, WindowsEnv env);
    // The same with a registry of the caller's (tests wrap the real one).
    Installation(DriveMap drives, WindowsFolders folders, WindowsEnv env, std::unique_ptr<Registry> registry);
    // The registry refers to the drive map held here: the object stays put.
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const DriveMap& drives() const noexcept { return drives_; }
    const WindowsFolders& folders() const noexcept { return folders_; }
    // Empty unless start-up sets it: the raw devices behind volumes and disks.
    const DeviceMap& devices() const noexcept { return devices_; }
    DeviceMap& devices() noexcept { return devices_; }  // before the installation is shared

    std::span<const std::string> drive_roots() const noexcept { return folders_.drive_roots; }
    const std::optional<std::string>& users_dir() const noexcept { return folders_.users_dir; }
    const std::optional<std::string>& windows_dir() const noexcept { return folders_.windows_dir; }

    // Shared by every job; it locks its own hives.
    Registry& registry() const noexcept { return *registry_; }

    const WindowsEnv& env() const noexcept { return env_; }
    WindowsEnv& env() noexcept { return env_; }  // before the installation is shared

    const Runner& runner() const noexcept { return runner_; }
    Runner& runner() noexcept { return runner_; }  // built-ins are added before it is shared

private:
    DriveMap drives_;
    DeviceMap devices_;
    WindowsFolders folders_;
    WindowsEnv env_;
    Runner runner_;
    std::unique_ptr<Registry> registry_;
};

}  // namespace vd::platform
