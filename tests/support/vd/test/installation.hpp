#pragma once
// A Windows installation built on the host for one test: C: is a private
// temporary folder with empty SOFTWARE and SYSTEM hives of our own making;
// further drives, user profiles with their hives, registry values and files
// with chosen sizes and last-write times are added by the test. The
// platform's Installation over it is built on first use, so drives are added
// before that.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vd/platform/installation.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/registry.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::test {

class InstallationBuilder {
public:
    InstallationBuilder();
    // C: inside `base` (a chosen file system).
    explicit InstallationBuilder(const std::filesystem::path& base);
    InstallationBuilder(const InstallationBuilder&) = delete;
    InstallationBuilder& operator=(const InstallationBuilder&) = delete;

    // ---- drives --------------------------------------------------------------
    const std::filesystem::path& root() const { return root_.path(); }
    // Host path of a path below C:\ written with '/'.
    std::string host(const std::string& rel) const;
    std::string config_dir() const { return host("Windows/System32/config"); }
    // A further drive in a private folder of its own; before installation().
    std::filesystem::path add_drive(char letter, platform::DriveType type);
    // C: and the drives added so far.
    platform::DriveMap drive_map() const;

    // ---- files ---------------------------------------------------------------
    std::filesystem::path dir(const std::string& rel) const;
    // A file below C: of `size` bytes last written `age_seconds` ago (negative: in the future).
    std::filesystem::path file(const std::string& rel, std::uint64_t size = 100, std::int64_t age_seconds = 86400) const;
    static void write_file(const std::filesystem::path& path, std::uint64_t size, std::int64_t age_seconds);
    void link(const std::filesystem::path& target, const std::string& rel) const;

    // ---- registry and profiles -----------------------------------------------
    static platform::RegKey hklm(std::string path) { return {platform::RegRoot::local_machine, std::move(path)}; }
    static platform::RegKey hku(std::string path) { return {platform::RegRoot::users, std::move(path)}; }
    void set(const platform::RegKey& key, const platform::RegValue& value);
    // SYSTEM\Select\Current = `current` with an empty ControlSet00N.
    void add_control_set(std::uint32_t current = 1);
    // A profile under C:\Users\<name> listed in ProfileList; with a hive when
    // `loaded` (and a UsrClass.dat when `classes`).
    void add_user(const std::string& sid, const std::string& name, bool loaded = true, bool classes = false);

    // ---- the installation ----------------------------------------------------
    // SystemDrive C:, SystemRoot unset, an empty Windows environment and a
    // runner without built-ins; the test may change env() and runner().
    platform::Installation& installation();
    std::shared_ptr<platform::Installation> shared();
    const platform::DriveMap& drives() { return installation().drives(); }
    platform::Registry& registry() { return installation().registry(); }

private:
    TempDir root_;
    std::vector<std::unique_ptr<TempDir>> extra_roots_;
    std::vector<platform::Drive> extra_;
    // Guards `installation_`: tests reach the registry from several threads.
    mutable std::mutex mutex_;
    std::shared_ptr<platform::Installation> installation_;
};

// Runs hivexget, the independent reader: `hivexget file key [value]`.
std::string hivexget(const std::string& file, const std::string& key, const std::string* value = nullptr);

}  // namespace vd::test
