#pragma once
// A Windows installation in a private temporary folder mapped as C:, with
// empty SOFTWARE and SYSTEM hives of our own making, filled through the
// registry layer.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vd/platform/hive_builder.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/registry.hpp"
#include "vd/platform/runner.hpp"

namespace vd::platform::testing {

class Installation {
public:
    Installation() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vd-inst-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        std::filesystem::create_directories(config_dir());
        EXPECT_TRUE(write_empty_hive(config_dir() + "/SOFTWARE", "ROOT"));
        EXPECT_TRUE(write_empty_hive(config_dir() + "/SYSTEM", "ROOT"));
        auto map = DriveMap::from_list({Drive{'C', root_, DriveType::fixed}});
        EXPECT_TRUE(map);
        drives_ = std::move(*map);
        registry_ = make_hive_registry(drives_);
    }
    ~Installation() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::string& root() const { return root_; }
    std::string config_dir() const { return root_ + "/Windows/System32/config"; }
    // Host path of a path below C:\ written with '/'.
    std::string host(const std::string& rel) const { return root_ + "/" + rel; }
    const DriveMap& drives() const { return drives_; }
    Registry& registry() { return *registry_; }

    static RegKey hklm(std::string path) { return RegKey{RegRoot::local_machine, std::move(path)}; }
    static RegKey hku(std::string path) { return RegKey{RegRoot::users, std::move(path)}; }

    void set(const RegKey& key, const RegValue& value) {
        auto s = registry_->set_value(key, value, KeyCreate::create);
        ASSERT_TRUE(s) << s.error().message;
    }

    // SYSTEM\Select\Current = 1 with an empty ControlSet001.
    void add_control_set(std::uint32_t current = 1) {
        set(hklm("SYSTEM\\Select"), RegValue::dword("Current", current));
        ASSERT_TRUE(registry_->create_key(hklm(fmt::format("SYSTEM\\ControlSet{:03}", current))));
    }

    // A profile under C:\Users\<name> listed in ProfileList; with a hive when
    // `loaded` (and a UsrClass.dat when `classes`).
    void add_user(const std::string& sid, const std::string& name, bool loaded = true, bool classes = false) {
        set(hklm("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid),
            RegValue::expand_sz("ProfileImagePath", "%SystemDrive%\\Users\\" + name));
        std::filesystem::create_directories(host("Users/" + name));
        if (loaded) {
            ASSERT_TRUE(write_empty_hive(host("Users/" + name + "/NTUSER.DAT"), "ROOT"));
        }
        if (classes) {
            const std::string dir = host("Users/" + name + "/AppData/Local/Microsoft/Windows");
            std::filesystem::create_directories(dir);
            ASSERT_TRUE(write_empty_hive(dir + "/UsrClass.dat", "ROOT"));
        }
    }

private:
    std::string root_;
    DriveMap drives_;
    std::unique_ptr<Registry> registry_;
};

// Runs hivexget, the independent reader: `hivexget file key [value]`.
inline std::string hivexget(const std::string& file, const std::string& key, const std::string* value = nullptr) {
    std::vector<std::string> argv{"hivexget", file, key};
    if (value) argv.push_back(*value);
    auto out = run_program(argv);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? out->out : std::string();
}

}  // namespace vd::platform::testing
