/*
 * Builds a fake Windows installation in temporary folders for tests. The constructor lays down the
 * config folder with empty SOFTWARE and SYSTEM hives; the other methods then add files, links,
 * registry values, users and extra drives. The Installation object itself is made on first use and
 * shared from then on, and registry writes go through it. Drives therefore have to be added before
 * anything asks for the installation.
 */
#include "vd/test/installation.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <stdexcept>

#include "vd/platform/hive_builder.hpp"
#include "vd/platform/runner.hpp"

namespace vd::test {

namespace fs = std::filesystem;

InstallationBuilder::InstallationBuilder() : InstallationBuilder(fs::temp_directory_path()) {}

InstallationBuilder::InstallationBuilder(const fs::path& base) : root_("vd-inst", base) {
    fs::create_directories(config_dir());
    // A builder without both hives is of no use, so either failure throws and no half-made object
    // is left.
    if (!platform::write_empty_hive(config_dir() + "/SOFTWARE", "ROOT") ||
        !platform::write_empty_hive(config_dir() + "/SYSTEM", "ROOT")) {
        throw std::runtime_error("no se pudieron crear las colmenas vacías");
    }
}

std::string InstallationBuilder::host(const std::string& rel) const { return root().string() + "/" + rel; }

// The installation takes its drive map once, when it is built, so a later drive would never show
// up in it; hence the exception. The returned folder stands for the drive's root.
fs::path InstallationBuilder::add_drive(char letter, platform::DriveType type) {
    std::lock_guard lock(mutex_);
    if (installation_) throw std::logic_error("add_drive after the installation was built");
    // The builder owns the folder, so the drive's files last as long as the builder does.
    auto& folder = extra_roots_.emplace_back(std::make_unique<TempDir>("vd-inst-drive"));
    extra_.push_back({letter, folder->path().string(), type});
    return folder->path();
}

// C: is the root folder and comes first, followed by the added drives in order. It takes no lock,
// because shared() calls it with mutex_ already held.
platform::DriveMap InstallationBuilder::drive_map() const {
    std::vector<platform::Drive> drives{{'C', root().string(), platform::DriveType::fixed}};
    drives.insert(drives.end(), extra_.begin(), extra_.end());
    auto map = platform::DriveMap::from_list(std::move(drives));
    if (!map) throw std::runtime_error(map.error().message);
    return std::move(*map);
}

fs::path InstallationBuilder::dir(const std::string& rel) const {
    fs::create_directories(root() / rel);
    return root() / rel;
}

// rel is relative to the C: root; age_seconds sets how far in the past the modification time lies.
fs::path InstallationBuilder::file(const std::string& rel, std::uint64_t size, std::int64_t age_seconds) const {
    write_file(root() / rel, size, age_seconds);
    return root() / rel;
}

void InstallationBuilder::write_file(const fs::path& path, std::uint64_t size, std::int64_t age_seconds) {
    write_dated_file(path, size, age_seconds, 'v');
}

// The target is stored as given and need not exist, so dangling links can be made too.
void InstallationBuilder::link(const fs::path& target, const std::string& rel) const {
    fs::create_directories((root() / rel).parent_path());
    fs::create_symlink(target, root() / rel);
}

// ASSERT leaves only this function: after a failed write the test is marked as failed, but the
// caller carries on.
void InstallationBuilder::set(const platform::RegKey& key, const platform::RegValue& value) {
    auto s = registry().set_value(key, value, platform::KeyCreate::create);
    ASSERT_TRUE(s) << s.error().message;
}

void InstallationBuilder::add_control_set(std::uint32_t current) {
    set(hklm("SYSTEM\\Select"), platform::RegValue::dword("Current", current));
    // The number is padded to three digits, so current 1 creates SYSTEM\ControlSet001.
    ASSERT_TRUE(registry().create_key(hklm(fmt::format("SYSTEM\\ControlSet{:03}", current))));
}

// The profile folder is always made. loaded adds its NTUSER.DAT and classes its UsrClass.dat;
// without them the user has a ProfileList entry but lacks those hives.
void InstallationBuilder::add_user(const std::string& sid, const std::string& name, bool loaded, bool classes) {
    set(hklm("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid),
        platform::RegValue::expand_sz("ProfileImagePath", "%SystemDrive%\\Users\\" + name));
    fs::create_directories(host("Users/" + name));
    if (loaded) {
        ASSERT_TRUE(platform::write_empty_hive(host("Users/" + name + "/NTUSER.DAT"), "ROOT"));
    }
    if (classes) {
        const std::string dir = host("Users/" + name + "/AppData/Local/Microsoft/Windows");
        fs::create_directories(dir);
        ASSERT_TRUE(platform::write_empty_hive(dir + "/UsrClass.dat", "ROOT"));
    }
}

platform::Installation& InstallationBuilder::installation() { return *shared(); }

// The lock makes callers from several threads get the same object and keeps add_drive from
// slipping in while it is built.
std::shared_ptr<platform::Installation> InstallationBuilder::shared() {
    std::lock_guard lock(mutex_);
    if (!installation_) {
        auto map = drive_map();
        // Has to come before the map is moved into the installation on the next line.
        auto folders = platform::windows_folders(map, "C:", std::nullopt);
        installation_ = std::make_shared<platform::Installation>(std::move(map), std::move(folders),
                                                                 platform::WindowsEnv{});
    }
    return installation_;
}

// Reads a hive through the external hivexget program rather than the project's own registry code.
// A null value leaves the value name out of the command; a failed run is recorded and gives an
// empty string.
std::string hivexget(const std::string& file, const std::string& key, const std::string* value) {
    std::vector<std::string> argv{"hivexget", file, key};
    if (value) argv.push_back(*value);
    auto out = platform::run_program(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? out->out : std::string();
}

}  // namespace vd::test
