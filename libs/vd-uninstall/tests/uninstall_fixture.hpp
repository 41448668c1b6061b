/*
 * Gives uninstaller tests a Windows machine to work on. The constructor fills in the environment
 * variables and base folders, and the helpers then add users and Uninstall entries through the
 * same builder, the one piece of state they share. The application helpers put the display name in
 * front of the other values and leave the writing to entry. Host and state are made from the
 * builder's shared installation, after whatever setup the test needs.
 */
#pragma once
// A maintained installation with the usual Windows folders and variables,
// users with loaded hives, and Uninstall entries written through the
// registry layer into real hive files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vd/platform/registry.hpp"
#include "vd/test/installation.hpp"
#include "vd/uninstall/host.hpp"
#include "vd/uninstall/state.hpp"

namespace vd::uninstall::testing {

using platform::RegValue;
using Builder = vd::test::InstallationBuilder;

inline const std::string uninstall64 = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// On 64-bit Windows, 32-bit programs register under WOW6432Node, so the two machine views are
// separate keys.
inline const std::string uninstall32 = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Has no hive root: user_app puts the SID in front to form the path under HKU.
inline const std::string user_uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* ana_sid = "S-1-5-21-100-200-300-1001";
inline constexpr const char* luis_sid = "S-1-5-21-100-200-300-1002";

class UninstallFixture : public ::testing::Test {
protected:
    Builder fixture;

    UninstallFixture() {
        platform::Installation& inst = fixture.installation();
        platform::WindowsEnv env;
        env.set("SystemDrive", "C:");
        env.set("SystemRoot", "C:\\Windows");
        env.set("windir", "C:\\Windows");
        env.set("ProgramFiles", "C:\\Program Files");
        env.set("ProgramFiles(x86)", "C:\\Program Files (x86)");
        env.set("ProgramData", "C:\\ProgramData");
        env.set("CommonProgramFiles", "C:\\Program Files\\Common Files");
        env.set("CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files");
        // Assigns the whole environment at once, so variables set there earlier are replaced, not
        // merged.
        inst.env() = env;
        fixture.dir("Windows/System32");
        fixture.dir("Program Files");
        fixture.dir("Program Files (x86)");
        fixture.dir("ProgramData");
    }

    // A user with a loaded hive whose ProfileList entry names C:\Users\<name>.
    void add_user(const std::string& sid, const std::string& name) {
        fixture.add_user(sid, name);
        fixture.set(Builder::hklm("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid),
                    RegValue::expand_sz("ProfileImagePath", "C:\\Users\\" + name));
        for (const char* d : {"AppData/Roaming", "AppData/Local/Temp", "AppData/LocalLow", "Desktop"})
            fixture.dir("Users/" + name + "/" + d);
    }

    // One Uninstall entry; `key` is the Uninstall key path under HKLM, or
    // "<SID>\..." under HKU.
    void entry(const platform::RegKey& uninstall_key, const std::string& name, std::vector<RegValue> values) {
        const platform::RegKey k = platform::subkey(uninstall_key, name);
        // ASSERT_TRUE leaves only this function when it fails: the failure is recorded, but the
        // calling helper and the test body carry on. It also requires entry to return void.
        ASSERT_TRUE(fixture.registry().create_key(k));
        for (const RegValue& v : values) fixture.set(k, v);
    }
    void machine_app(const std::string& sub, const std::string& display, std::vector<RegValue> more = {}) {
        // DisplayName goes first, so a DisplayName passed in `more` is written after it.
        more.insert(more.begin(), RegValue::sz("DisplayName", display));
        entry(Builder::hklm(uninstall64), sub, std::move(more));
    }
    void user_app(const std::string& sid, const std::string& sub, const std::string& display,
                  std::vector<RegValue> more = {}) {
        more.insert(more.begin(), RegValue::sz("DisplayName", display));
        entry(Builder::hku(sid + "\\" + user_uninstall), sub, std::move(more));
    }

    UninstallHost host() { return installation_host(fixture.shared()); }
    // Each call builds a separate state with its own host; two calls with one `dir` share that
    // directory and the installation.
    std::shared_ptr<UninstallState> state(const std::filesystem::path& dir) {
        return std::make_shared<UninstallState>(dir, host(), fixture.shared());
    }
};

}  // namespace vd::uninstall::testing
