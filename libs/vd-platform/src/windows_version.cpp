/*
 * Reads the Windows version from the registry and derives the build number and the display name
 * from it. The reader keeps the texts as stored and leaves a field unset when its value cannot be
 * read; trimming and checking happen in the functions that use them.
 */
#include "vd/platform/windows_version.hpp"

#include "vd/platform/wide_text.hpp"

#include <charconv>
#include <string_view>

namespace vd::platform {

WindowsVersion read_windows_version(Registry& registry) {
    const RegKey current{RegRoot::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"};
    WindowsVersion version;
    if (auto v = registry.value(current, "ProductName")) version.product_name = v->text();
    if (auto v = registry.value(current, "CurrentBuildNumber")) version.build = v->text();
    if (auto v = registry.value(current, "CurrentMajorVersionNumber")) version.major = v->dword_value();
    return version;
}

std::optional<std::uint64_t> build_number(const WindowsVersion& version) {
    if (!version.build) return std::nullopt;
    std::string_view b = trim_white_space(*version.build);
    std::uint64_t n = 0;
    // The whole text must be digits: "22631" passes, while "22631.1", "-1" and a number over 64
    // bits give nullopt.
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
    if (b.empty() || ec != std::errc() || end != b.data() + b.size()) return std::nullopt;
    return n;
}

bool is_windows_11(const WindowsVersion& version) {
    auto build = build_number(version);
    return build && *build >= 22000;
}

std::optional<std::string> product_name(const WindowsVersion& version) {
    if (!version.product_name) return std::nullopt;
    std::string name(trim_white_space(*version.product_name));
    if (name.empty()) return std::nullopt;
    // Windows 11 still stores "Windows 10" in ProductName, so the build decides: "Windows 10 Pro"
    // with build 22631 becomes "Windows 11 Pro".
    if (is_windows_11(version)) {
        const std::size_t at = name.find("Windows 10");
        if (at != std::string::npos) name.replace(at, 10, "Windows 11");
    }
    return name;
}

}  // namespace vd::platform
