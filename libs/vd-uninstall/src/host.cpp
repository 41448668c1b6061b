/*
 * Implements the registry table over an installation's hives, together with the key texts and ids
 * the uninstaller uses. installation_host fills the table with functions that share ownership of
 * the installation and turn each RegLocation into a registry key through key_of. Listing reads the
 * machine's two Uninstall keys and then each loaded user's, filters the entries and sorts them by
 * name. Reads treat a registry error as nothing found, while export and deletion return it to the
 * caller.
 */
#include "vd/uninstall/host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "vd/base/os_error.hpp"
#include "vd/base/text_case.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/platform/installation.hpp"
#include "vd/platform/reg_export.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::uninstall {
namespace {

using platform::RegKey;
using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

constexpr std::string_view uninstall_path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Where 32-bit programs register on 64-bit Windows; without it they would be missing from the
// list.
constexpr std::string_view uninstall_path32 = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// Users' keys sit below their SID under the users root. An empty path names the hive itself and
// must not leave a trailing "\" after the SID.
RegKey key_of(const RegLocation& l) {
    if (!l.sid) return RegKey{RegRoot::local_machine, l.path};
    return RegKey{RegRoot::users, l.path.empty() ? *l.sid : *l.sid + "\\" + l.path};
}

bool is_text_type(RegType t) { return t == RegType::sz || t == RegType::expand_sz || t == RegType::multi_sz; }

// A text value as the listing reads it: text types only, trimmed; missing,
// other types and oversized values read as empty.
std::string read_text(const std::optional<RegValue>& v) {
    // Registry text is UTF-16, two bytes per unit, so the limit is 65,536 raw bytes, or 32,768
    // units. It is checked before the text is decoded.
    if (!v || !is_text_type(v->type) || v->data.size() > 2 * max_reg_text_bytes) return {};
    auto text = v->text();
    if (!text) return {};
    return std::string(platform::trim_white_space(*text));
}

std::optional<std::uint32_t> read_number(const std::optional<RegValue>& v) {
    if (!v) return std::nullopt;
    return v->dword_value();
}

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Updates and patches register like applications but belong to another product, so they are kept
// out of the list. The comparison ignores case.
bool hidden_release(std::string_view release) {
    const std::string l = vd::lower_text(release);
    return l == "security update" || l == "update rollup" || l == "hotfix" || l == "service pack";
}

// The values an entry is read from, in the order of `entry_values`.
enum EntryValue : std::size_t {
    display_name,
    system_component,
    parent_key_name,
    release_type,
    publisher,
    display_version,
    install_location,
    uninstall_string,
    quiet_uninstall_string,
    install_date,
    estimated_size,
};
constexpr std::string_view entry_values[] = {
    "DisplayName",     "SystemComponent", "ParentKeyName",        "ReleaseType", "Publisher",     "DisplayVersion",
    "InstallLocation", "UninstallString", "QuietUninstallString", "InstallDate", "EstimatedSize",
};
// Catches a name added on one side only: 11 names against a last index of 10. It does not notice
// two names swapped, which would put values into the wrong fields, so both lists must be edited in
// the same order.
static_assert(std::size(entry_values) == estimated_size + 1);

// Appends the applications below one Uninstall key to `out`. An unreadable key adds nothing, so
// the other keys are still listed. root_text must name the same root as `uninstall`, since it
// becomes part of the key text that parse_reg_location later reads back.
void read_entries(platform::Registry& reg, const RegLocation& uninstall, std::string_view root_text,
                  const std::optional<std::string>& sid, std::vector<InstalledApp>& out) {
    auto entries = reg.subkey_values(key_of(uninstall), entry_values);
    if (!entries) return;
    for (const platform::RegSubkeyValues& e : *entries) {
        // The key name goes into uninstall_key and the id, both handled as UTF-8 text.
        if (!vd::is_valid_utf8(e.name)) continue;
        const auto& v = e.values;
        const std::string name = read_text(v[display_name]);
        const auto system = read_number(v[system_component]);
        // Left out are entries marked as system components, parts of another entry (a
        // ParentKeyName), entries without a display name and updates. A SystemComponent that is
        // missing or not 1 does not hide the entry.
        if (system && *system == 1) continue;
        if (!read_text(v[parent_key_name]).empty()) continue;
        if (name.empty()) continue;
        if (hidden_release(read_text(v[release_type]))) continue;
        InstalledApp app;
        app.uninstall_key = fmt::format("{}\\{}\\{}", root_text, uninstall.path, e.name);
        // Hashing the lower-cased key gives the same id however the registry spells its case, and
        // a different one for the same program registered in two hives.
        app.id = fnv1a_hex(vd::lower_text(app.uninstall_key));
        app.name = name;
        app.publisher = read_text(v[publisher]);
        app.version = read_text(v[display_version]);
        app.install_location = non_empty(read_text(v[install_location]));
        app.uninstall_string = non_empty(read_text(v[uninstall_string]));
        app.quiet_uninstall_string = non_empty(read_text(v[quiet_uninstall_string]));
        app.install_date = non_empty(read_text(v[install_date]));
        // A size of 0 is reported as unknown.
        if (auto size = read_number(v[estimated_size]); size && *size != 0) app.size_kb = *size;
        app.sid = sid;
        out.push_back(std::move(app));
    }
}

// Accepts ordinary accounts only: ".DEFAULT" and service accounts such as "S-1-5-18" fail the
// prefix, and the "_Classes" hives hold file associations rather than a profile's settings. The
// comparison is case-sensitive.
bool is_user_hive_name(std::string_view s) {
    return s.size() > 8 && s.starts_with("S-1-5-21-") && !s.ends_with("_Classes");
}

std::vector<std::string> user_sids(platform::Registry& reg) {
    std::vector<std::string> out;
    auto names = reg.subkeys(RegKey{RegRoot::users, ""});
    if (!names) return out;
    for (std::string& n : *names)
        if (is_user_hive_name(n)) out.push_back(std::move(n));
    return out;
}

// Reading order matters because it breaks ties between equal names: 64-bit machine entries, 32-bit
// ones, then each user's. Hives that are missing or cannot be opened are skipped.
std::vector<InstalledApp> list_apps(platform::Registry& reg) {
    std::vector<InstalledApp> apps;
    if (reg.key_exists(RegKey{RegRoot::local_machine, "SOFTWARE"}).value_or(false)) {
        read_entries(reg, RegLocation{std::string(uninstall_path), std::nullopt}, "HKLM", std::nullopt, apps);
        read_entries(reg, RegLocation{std::string(uninstall_path32), std::nullopt}, "HKLM", std::nullopt, apps);
    }
    for (const std::string& sid : user_sids(reg)) {
        if (!reg.key_exists(RegKey{RegRoot::users, sid}).value_or(false)) continue;
        read_entries(reg, RegLocation{std::string(uninstall_path), sid}, "HKU\\" + sid, sid, apps);
    }
    // Sorts pairs of lowered name and index, so each name is lowered once and the entries move
    // only at the end. Names "b", "A", "a" give the index order 1, 2, 0: the equal "A" and "a"
    // keep their reading order.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(vd::lower_text(apps[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InstalledApp> sorted;
    sorted.reserve(apps.size());
    for (const auto& k : keys) sorted.push_back(std::move(apps[k.second]));
    return sorted;
}

// The export goes to a new file only: a planted file or link at the name
// makes the backup fail rather than be written through.
vd::Status write_new_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    // Mode 0600 keeps the exported registry data readable by its owner only. A failure here
    // returns without unlinking, so a file that already had the name stays untouched.
    vd::unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return vd::fail(ErrorCode::io_error, vd::os_error(errno, fmt::format("no se pudo crear {}", file.string())));
    std::size_t done = 0;
    // write may take only part of the buffer, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because unlink may change errno. The incomplete file is then removed, so
            // it cannot pass for a whole backup.
            const int err = errno;
            ::unlink(file.c_str());
            return vd::fail(ErrorCode::io_error, vd::os_error(err, fmt::format("no se pudo escribir {}", file.string())));
        }
        done += static_cast<std::size_t>(n);
    }
    // Success is reported only after the data has been flushed, since the caller may delete the
    // key once it has the backup.
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        ::unlink(file.c_str());
        return vd::fail(ErrorCode::io_error, vd::os_error(err, fmt::format("no se pudo escribir {}", file.string())));
    }
    return vd::ok();
}

}  // namespace

// Starts from the FNV offset basis, then for each byte does the XOR first and the multiplication
// second, wrapping at 64 bits; the other order would be plain FNV-1. "a" gives af63dc4c8601ec8c.
// Ids depend on this result, so changing it changes them all.
std::string fnv1a_hex(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Read as unsigned char so that bytes from 0x80 up are not sign-extended into the upper bits
    // of the hash.
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return fmt::format("{:016x}", h);
}

std::string reg_location_text(const RegLocation& l) {
    if (!l.sid) return fmt::format("HKLM\\{}", l.path);
    return fmt::format("HKU\\{}\\{}", *l.sid, l.path);
}

// Splits at the first "\" into root and rest, and for HKU at the second into SID and path:
// "HKU\S-1-5-21-7\Software\Foo" gives the sid "S-1-5-21-7" and the path "Software\Foo". Other
// roots, and an HKU text with nothing after the SID, give none. The path is neither checked nor
// normalised.
std::optional<RegLocation> parse_reg_location(std::string_view text) {
    const auto slash = text.find('\\');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view root = text.substr(0, slash);
    const std::string_view rest = text.substr(slash + 1);
    if (ascii_iequal(root, "HKLM")) return RegLocation{std::string(rest), std::nullopt};
    if (!ascii_iequal(root, "HKU")) return std::nullopt;
    const auto second = rest.find('\\');
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view sid = rest.substr(0, second);
    // A "_" anywhere in the SID is refused, which rules out the "_Classes" hives in any letter
    // case.
    if (sid.size() < 4 || !ascii_iequal(sid.substr(0, 4), "S-1-") || sid.find('_') != std::string_view::npos)
        return std::nullopt;
    return RegLocation{std::string(rest.substr(second + 1)), std::string(sid)};
}

// "SOFTWARE\Foo\Bar" gives the parent "SOFTWARE\Foo" and the name "Bar"; the parent keeps the same
// sid.
std::optional<std::pair<RegLocation, std::string>> split_key_path(const RegLocation& l) {
    const auto slash = l.path.rfind('\\');
    if (slash == std::string::npos) return std::nullopt;
    return std::pair{RegLocation{l.path.substr(0, slash), l.sid}, l.path.substr(slash + 1)};
}

UninstallHost installation_host(std::shared_ptr<const platform::Installation> installation) {
    UninstallHost host;
    // Each function below copies this lambda and with it the shared pointer, so the installation
    // lives as long as any of them, even if the caller drops its own.
    auto reg = [inst = installation]() -> platform::Registry& { return inst->registry(); };
    host.list_installed_apps = [reg] { return list_apps(reg()); };
    host.reg_key_exists = [reg](const RegLocation& l) {
        // The text form allows any "S-1-" SID; this narrows it to ordinary users' hives.
        if (l.sid && !is_user_hive_name(*l.sid)) return false;
        return reg().key_exists(key_of(l)).value_or(false);
    };
    host.reg_subkeys = [reg](const RegLocation& l) {
        std::vector<std::string> out;
        auto names = reg().subkeys(key_of(l));
        if (!names) return out;
        for (std::string& n : *names)
            if (vd::is_valid_utf8(n)) out.push_back(std::move(n));
        return out;
    };
    host.reg_values = [reg](const RegLocation& l) {
        std::vector<std::pair<std::string, std::string>> out;
        auto values = reg().values(key_of(l));
        if (!values) return out;
        for (RegValue& v : *values) {
            // Skips the single value, not the whole key. Unlike the listing's read_text, the text
            // is kept untrimmed.
            if (!is_text_type(v.type) || v.data.size() > 2 * max_reg_text_bytes) continue;
            if (auto text = v.text()) out.emplace_back(std::move(v.name), std::move(*text));
        }
        return out;
    };
    // Nothing is filtered by type, size or name, unlike reg_values: a skipped value would make a
    // key that still holds data look empty. An unreadable key gives none rather than an empty list
    // for the same reason.
    host.reg_value_names = [reg](const RegLocation& l) -> std::optional<std::vector<std::string>> {
        auto values = reg().values(key_of(l));
        if (!values) return std::nullopt;
        std::vector<std::string> out;
        for (RegValue& v : *values) out.push_back(std::move(v.name));
        return out;
    };
    host.export_reg_key = [reg](const RegLocation& l, const std::filesystem::path& file) -> vd::Status {
        // The whole text is built before the file is created, so a key that cannot be read leaves
        // no file behind.
        auto text = platform::export_reg_text(reg(), key_of(l));
        if (!text) return vd::fail(std::move(text).error());
        return write_new_file(file, platform::reg_file_bytes(*text));
    };
    host.delete_reg_key = [reg](const RegLocation& l) -> vd::Status {
        // delete_tree takes everything below the key, so a path of one component, such as
        // "SOFTWARE", is refused: it would wipe a whole hive.
        if (!split_key_path(l)) return vd::fail(ErrorCode::invalid_path, "ruta no válida");
        return reg().delete_tree(key_of(l));
    };
    host.delete_reg_value = [reg](const RegLocation& l, std::string_view name) -> vd::Status {
        return reg().delete_value(key_of(l), name);
    };
    host.user_sids = [reg] { return user_sids(reg()); };
    return host;
}

}  // namespace vd::uninstall
