#pragma once
// The registry of the maintained installation: a small interface, and beside it
// the implementation over the installation's own hive files (hivex).
//
// Keys are named by a root and a path below it. Under HKEY_LOCAL_MACHINE the
// first component is the hive ("SOFTWARE", "SYSTEM"); under HKEY_USERS it is a
// user's SID or SID + "_Classes". "SYSTEM\CurrentControlSet" follows
// "SYSTEM\Select\Current". Names compare as vd::same_windows_name does and keep the
// case they were created with.
//
// Error codes: `not_found` (key, value or hive missing), `access_denied` (the
// file system refused the change), `invalid_path` (a malformed path or name),
// `bad_hive` (a damaged hive file), `registry_failed` (any other failure).
// Messages are Spanish; those of failed system calls end in " (os error N)".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vd/base/result.hpp"
#include "vd/base/unique_fd.hpp"

namespace vd::platform {

class DriveMap;

enum class RegType : std::uint32_t {
    none = 0,
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,
    dword_be = 5,
    link = 6,
    multi_sz = 7,
    resource_list = 8,
    full_resource_descriptor = 9,
    resource_requirements_list = 10,
    qword = 11,
};

struct RegValue {
    std::string name;  // empty: the key's default value
    RegType type = RegType::none;  // may hold a code outside the enumerators
    std::vector<std::uint8_t> data;

    // Text values are stored as UTF-16LE with their terminating NULs.
    static RegValue sz(std::string name, std::string_view text);
    static RegValue expand_sz(std::string name, std::string_view text);
    static RegValue multi_sz(std::string name, std::span<const std::string> strings);
    static RegValue dword(std::string name, std::uint32_t v);
    static RegValue qword(std::string name, std::uint64_t v);
    static RegValue binary(std::string name, std::vector<std::uint8_t> bytes);

    // REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ as text: invalid UTF-16 units
    // become U+FFFD, trailing NULs are dropped and the NULs between the
    // strings of a multi-string become line feeds. None for other types.
    std::optional<std::string> text() const;
    // The strings of a REG_MULTI_SZ (empty strings inside kept, the final
    // empty terminator dropped). None for other types.
    std::optional<std::vector<std::string>> strings() const;
    // REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN of exactly 4 bytes.
    std::optional<std::uint32_t> dword_value() const;
    // REG_QWORD of exactly 8 bytes.
    std::optional<std::uint64_t> qword_value() const;

    friend bool operator==(const RegValue&, const RegValue&) = default;
};

enum class RegRoot : std::uint8_t { local_machine, users };

struct RegKey {
    RegRoot root = RegRoot::local_machine;
    std::string path;  // components separated by '\'; empty: the root itself

    friend bool operator==(const RegKey&, const RegKey&) = default;
};

// "HKEY_LOCAL_MACHINE\SOFTWARE\X", "HKLM\SOFTWARE\X", "HKEY_USERS\S-1-5-21-…",
// "HKU\…" (root names in any case). Errors `invalid_path`.
vd::Result<RegKey> parse_reg_key(std::string_view full_path);
// "HKEY_LOCAL_MACHINE\SOFTWARE\X"; the root alone when the path is empty.
std::string format_reg_key(const RegKey& key);
// key.path + "\" + name.
RegKey subkey(const RegKey& key, std::string_view name);

// A user whose hive is loaded: listed in the profile list, NTUSER.DAT present.
struct UserHive {
    std::string sid;
    std::string profile_path;  // Windows path, as ProfileImagePath gives it, expanded
    bool classes_loaded = false;  // the profile's UsrClass.dat exists
};

enum class KeyCreate : std::uint8_t { must_exist, create };

// A subkey and the values asked of it: `values[i]` answers the i-th name
// asked for, none when the value is missing or cannot be read.
struct RegSubkeyValues {
    std::string name;
    std::vector<std::optional<RegValue>> values;
};

class Registry {
public:
    virtual ~Registry() = default;

    // Subkey names, in stored order, in their stored case.
    virtual vd::Result<std::vector<std::string>> subkeys(const RegKey& key) = 0;
    // Values in stored order; a value that cannot be read is left out.
    virtual vd::Result<std::vector<RegValue>> values(const RegKey& key) = 0;
    // One value; `not_found` when the key or the value is missing.
    virtual vd::Result<RegValue> value(const RegKey& key, std::string_view name) = 0;
    virtual vd::Result<bool> key_exists(const RegKey& key) = 0;
    // Every subkey of `key` in stored order, each with the values named in
    // `names` (matched as value() matches them). The hive implementation finds
    // `key` once and reads each subkey's values from its own node, where a
    // value() per subkey and name would walk the path from the hive's root
    // every time; the default composes subkeys() and value().
    virtual vd::Result<std::vector<RegSubkeyValues>> subkey_values(const RegKey& key,
                                                                   std::span<const std::string_view> names);

    // Each change below is committed to the hive file before it returns.
    // Creates the key and its missing parents; an existing key is success.
    virtual vd::Status create_key(const RegKey& key) = 0;
    // Replaces a value of the same name (keeping the stored name's case).
    virtual vd::Status set_value(const RegKey& key, const RegValue& value,
                                 KeyCreate create = KeyCreate::must_exist) = 0;
    // `not_found` when the value is missing.
    virtual vd::Status delete_value(const RegKey& key, std::string_view name) = 0;
    // The key with everything below it; a hive's root cannot be deleted.
    virtual vd::Status delete_tree(const RegKey& key) = 0;

    // Users whose hive is loaded, in the order of the profile list.
    virtual vd::Result<std::vector<UserHive>> users() = 0;
};

// Opens a folder of the installation by its Windows path, never through a link.
using DirOpener = std::function<vd::Result<vd::unique_fd>(std::string_view windows_dir)>;

struct HiveRegistryOptions {
    std::string windows_dir = "C:\\Windows";  // holds System32\config
    // Hive files larger than this are refused: a hive is read whole into memory.
    std::uint64_t max_hive_bytes = std::uint64_t{1} << 30;
};

// The registry of the installation behind `open_dir`: HKLM\SOFTWARE and
// HKLM\SYSTEM from <windows_dir>\System32\config, HKU\<SID> from each
// profile's NTUSER.DAT and HKU\<SID>_Classes from its
// AppData\Local\Microsoft\Windows\UsrClass.dat. Hives are opened when first
// used and read again when their file changes; one lock per hive.
std::unique_ptr<Registry> make_hive_registry(DirOpener open_dir, HiveRegistryOptions options = {});
// Same, over the drive map (which must outlive the registry).
std::unique_ptr<Registry> make_hive_registry(const DriveMap& drives, HiveRegistryOptions options = {});

}  // namespace vd::platform
