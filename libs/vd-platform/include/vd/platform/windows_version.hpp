#pragma once
// The version of the maintained Windows, as its SOFTWARE hive records it.

#include "vd/platform/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vd::platform {

struct WindowsVersion {
    std::optional<std::string> product_name;  // ProductName
    std::optional<std::string> build;         // CurrentBuildNumber
    std::optional<std::uint32_t> major;       // CurrentMajorVersionNumber
};

// Values that are missing or unreadable are left out.
WindowsVersion read_windows_version(Registry& registry);

// CurrentBuildNumber as a number; none unless it is digits alone (blanks around allowed).
std::optional<std::uint64_t> build_number(const WindowsVersion& version);
// Windows 11 still calls itself Windows 10 in ProductName; its builds start at 22000.
bool is_windows_11(const WindowsVersion& version);
// ProductName trimmed, with "Windows 10" read as "Windows 11" where the build
// says so; none when it is missing or blank.
std::optional<std::string> product_name(const WindowsVersion& version);

}  // namespace vd::platform
