/*
 * Checks how the Windows folders are chosen and that an Installation finds its registry hives
 * through them. Data written by the fixture is read back through separate Installation objects
 * over the same drive map.
 */
#include "vd/platform/installation.hpp"

#include <gtest/gtest.h>

#include "vd/test/installation.hpp"

namespace vd::platform {
namespace {

TEST(WindowsFolders, FromDrivesAndEnvironment) {
    auto folders = windows_folders(DriveMap{}, "D:", "D:\\WINNT");
    EXPECT_EQ(folders.drive_roots, std::vector<std::string>{"C:\\"});
    EXPECT_EQ(folders.users_dir, "D:\\Users");
    EXPECT_EQ(folders.windows_dir, "D:\\WINNT");
    auto fallback = windows_folders(DriveMap{}, std::string_view{"\xFF"}, std::nullopt);
    EXPECT_EQ(fallback.users_dir, "C:\\Users");
    EXPECT_EQ(fallback.windows_dir, "C:\\Windows");
}

TEST(Installation, RegistryReadsTheHivesBelowTheWindowsFolder) {
    test::InstallationBuilder fixture;
    const RegKey key = test::InstallationBuilder::hklm("SOFTWARE\\Veldrin");
    fixture.set(key, RegValue::sz("Probe", "hola"));
    // Another installation over the same folders reads what the first wrote.
    auto map = fixture.drive_map();
    Installation again(map, windows_folders(map, "C:", std::nullopt), WindowsEnv{});
    auto value = again.registry().value(key, "Probe");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->text(), "hola");
    // Elsewhere, there are no hives to read.
    Installation moved(map, windows_folders(map, "C:", "C:\\WINNT"), WindowsEnv{});
    EXPECT_FALSE(moved.registry().value(key, "Probe"));
}

}  // namespace
}  // namespace vd::platform
