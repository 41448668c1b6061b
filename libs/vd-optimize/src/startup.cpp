/*
 * Gathers start-up entries from registry Run keys and Startup folders, and switches them by
 * writing approval values beside the registrations. Every path begins with startup_scopes, which
 * yields the machine and each loaded user with the key prefix and folder that belong to it.
 * Listing builds an id from scope tag, source and name; switching takes that id apart, finds the
 * scope again and confirms that the entry still exists before writing. Nothing is cached between
 * calls, so an id outlives its list but may no longer match anything. Broken entries are found by
 * resolving each command to a program path and testing it on the host's file system.
 */
#include "vd/optimize/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "vd/platform/wide_text.hpp"

namespace vd::optimize {
namespace {

using platform::RegKey;
using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

constexpr std::string_view startup_subfolder = "Microsoft\\Windows\\Start Menu\\Programs\\Startup";
constexpr std::string_view approved_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved";

struct Source {
    StartupKind kind;
    std::string_view name;  // in ids
    std::string_view run_key;
    std::string_view approval;
    bool machine_only;
};

// The order matters: set_startup_enabled picks the element by position, 0 for run and 1 for run32.
// The last field keeps the 32-bit key out of the users' scopes.
constexpr Source registry_sources[] = {
    {StartupKind::run, "run", "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Run", false},
    {StartupKind::run32, "run32", "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", "Run32", true},
};

std::string_view approval_name(StartupKind kind) {
    switch (kind) {
        case StartupKind::run: return "Run";
        case StartupKind::run32: return "Run32";
        case StartupKind::folder: return "StartupFolder";
    }
    return "StartupFolder";
}

// Adds a backslash only where one is missing, so "C:\" and "C:" both give "C:\x" for "x". An empty
// base gives the name alone, without a leading separator.
std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += name;
    return out;
}

// For a user the prefix puts the SID in front of the path, under the root of all user hives; for
// the machine it is empty and the path is used as it stands.
RegKey key_of(const StartupLocation& loc, std::string_view path) {
    return RegKey{loc.root_key, loc.key_prefix + std::string(path)};
}

RegKey approval_key(const StartupLocation& loc, StartupKind kind) {
    return key_of(loc, join(approved_key, approval_name(kind)));
}

// The prefix selects ordinary accounts and leaves out service accounts such as S-1-5-18. The
// character test refuses the underscore of the "_Classes" hives, which would otherwise list a user
// twice, and the backslash, so that a tag from an id cannot reach into a subkey.
bool is_user_sid(std::string_view s) {
    if (s.size() < 9 || s.size() > 79 || !s.starts_with("S-1-5-21-")) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// A user's roaming AppData. On a running Windows it is in the session's
// volatile key; an installation at rest has no session, so the user's shell
// folder setting and then the profile's default stand in for it.
std::optional<std::string> user_appdata(const Installation& inst, const std::string& sid,
                                        const std::optional<std::string>& profile) {
    auto volatile_env = inst.registry().value(RegKey{RegRoot::users, sid + "\\Volatile Environment"}, "APPDATA");
    if (volatile_env) return volatile_env->text();  // any text type; none for other types
    if (!profile) return std::nullopt;
    auto shell = inst.registry().value(
        RegKey{RegRoot::users, sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"},
        "AppData");
    if (shell) {
        if (auto text = shell->text(); text && !text->empty()) {
            // The setting usually reads "%USERPROFILE%\AppData\Roaming". It is expanded with a
            // copy of the environment that carries this user's profile, since the shared one does
            // not describe each user.
            platform::WindowsEnv user_env = inst.env();
            user_env.set("USERPROFILE", *profile);
            return expand_env_vars(*text, user_env);
        }
    }
    return join(*profile, "AppData\\Roaming");
}

// Whether a Windows path names something on the installation, following
// links. None when the path cannot be judged here (a network path, a drive
// that is not mapped): such an entry is never taken for broken.
std::optional<bool> windows_path_exists(const Installation& inst, std::string_view path) {
    std::string absolute(path);
    auto parsed = platform::parse_win_path(absolute);
    if (!parsed) {
        // A path that did not parse is taken as relative unless it begins with a slash or has a
        // drive colon; those forms cannot be placed on a mapped drive and give none.
        const bool relative = !path.starts_with('\\') && !path.starts_with('/') &&
                              !(path.size() >= 2 && path[1] == ':');
        if (!relative) return std::nullopt;
        // A service's current folder is System32.
        absolute = join(join(inst.env().get("SystemRoot").value_or("C:\\Windows"), "System32"), path);
        parsed = platform::parse_win_path(absolute);
        if (!parsed) return std::nullopt;
    }
    if (!inst.drives().drive(parsed->drive)) return std::nullopt;
    auto host = inst.drives().to_host(absolute);
    if (!host) return std::nullopt;
    struct stat st;
    return ::stat(host->c_str(), &st) == 0;
}

// The folder entry named `name` (exact, else without regard to case) if it
// is a file after following links.
bool folder_has_file(int dirfd, std::string_view name) {
    struct stat st;
    const std::string exact(name);
    // An exact match settles the answer, even when it is a folder and therefore not accepted. The
    // slower scan runs only when the exact name cannot be looked up, because the host's file
    // system may tell upper and lower case apart.
    if (::fstatat(dirfd, exact.c_str(), &st, 0) == 0) return S_ISREG(st.st_mode);
    // The folder is opened anew because fdopendir takes over the descriptor and closedir closes
    // it. The caller's descriptor stays open and its read position is not moved.
    const int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return false;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return false;
    }
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (vd::same_windows_name(e->d_name, name)) {
            found = ::fstatat(dirfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The location must have a startup folder; the caller checks this. A folder that cannot be opened
// adds no entries and is not an error.
void list_folder(const Installation& inst, const StartupLocation& loc, std::vector<ipc::StartupEntry>& out) {
    auto dir = inst.drives().open_dir(*loc.startup_folder);
    if (!dir) return;
    const int dup = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == ".." || vd::same_windows_name(n, "desktop.ini")) continue;
        struct stat st;
        // Links are followed, so a link to a file is listed, while a dangling link or a subfolder
        // is skipped.
        if (::fstatat(dir->get(), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    // Folder order on the host is arbitrary; name order keeps listings stable.
    std::sort(names.begin(), names.end());
    for (const std::string& raw : names) {
        const std::string name = platform::display_text(raw);
        ipc::StartupEntry e;
        e.id = fmt::format("{}|folder|{}", loc.tag, name);
        e.name = name;
        e.command = join(*loc.startup_folder, name);
        e.scope = loc.machine ? ipc::StartupScope::machine : ipc::StartupScope::user;
        e.source = "Carpeta Inicio";
        e.enabled = read_startup_approval(inst, loc, StartupKind::folder, name);
        // What exists is the file in the folder, just seen above. A shortcut is not opened to test
        // what it points to, so folder entries never count as broken.
        e.target_exists = true;
        out.push_back(std::move(e));
    }
}

// The current time as a FILETIME, in units of 100 ns since 1601, with whole-second precision. Unix
// time 0 gives 11644473600 × 10,000,000 = 116444736000000000.
std::uint64_t filetime_now_seconds() {
    using namespace std::chrono;
    const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    constexpr std::int64_t unix_to_1601 = 11644473600;
    return static_cast<std::uint64_t>(secs + unix_to_1601) * 10'000'000ull;
}

}  // namespace

vd::Error startup_os_error(const vd::Error& error) {
    if (error.code == ErrorCode::access_denied)
        return {ErrorCode::access_denied, fmt::format("Windows no permitió el cambio: {}", error.message)};
    return {ErrorCode::startup_failed, fmt::format("error al acceder al registro: {}", error.message)};
}

// The machine's location is present even without PROGRAMDATA; it then has no folder and just its
// registry keys are listed. If the user hives cannot be enumerated, the machine is returned alone.
std::vector<StartupLocation> startup_scopes(const Installation& inst) {
    std::vector<StartupLocation> out;
    StartupLocation machine;
    machine.tag = "m";
    if (auto pd = inst.env().get("PROGRAMDATA")) machine.startup_folder = join(*pd, startup_subfolder);
    out.push_back(std::move(machine));

    auto sids = inst.registry().subkeys(RegKey{RegRoot::users, ""});
    if (!sids) return out;
    std::vector<platform::UserHive> users;
    if (auto u = inst.registry().users()) users = std::move(*u);
    for (const std::string& sid : *sids) {
        if (!is_user_sid(sid)) continue;
        StartupLocation loc;
        loc.tag = "u-" + sid;
        loc.key_prefix = sid + "\\";
        loc.root_key = RegRoot::users;
        loc.machine = false;
        std::optional<std::string> profile;
        // A hive with no matching profile record still gets a location. Its Run key can be read
        // without one, and the folder may yet come from the session's APPDATA.
        for (const auto& u : users)
            if (u.sid == sid) profile = u.profile_path;
        if (auto appdata = user_appdata(inst, sid, profile)) loc.startup_folder = join(*appdata, startup_subfolder);
        out.push_back(std::move(loc));
    }
    return out;
}

// No approval value means that nobody has switched the entry off, so it counts as enabled.
// Otherwise the lowest bit of the first byte decides: 2 is enabled, 3 is disabled.
bool read_startup_approval(const Installation& inst, const StartupLocation& location, StartupKind kind,
                           std::string_view name) {
    auto v = inst.registry().value(approval_key(location, kind), name);
    if (!v || v->data.empty()) return true;
    return (v->data[0] & 1) == 0;
}

vd::Result<std::vector<ipc::StartupEntry>> list_startup_entries(const Installation& inst) {
    std::vector<ipc::StartupEntry> out;
    for (const StartupLocation& loc : startup_scopes(inst)) {
        for (const Source& src : registry_sources) {
            if (src.machine_only && !loc.machine) continue;
            auto values = inst.registry().values(key_of(loc, src.run_key));
            // A key that is absent or unreadable is passed over, so it does not hide the entries
            // of the other sources.
            if (!values) continue;
            for (const RegValue& v : *values) {
                auto text = v.text();
                if (!text) continue;
                ipc::StartupEntry e;
                e.id = fmt::format("{}|{}|{}", loc.tag, src.name, v.name);
                e.name = v.name;
                e.command = *text;
                e.scope = loc.machine ? ipc::StartupScope::machine : ipc::StartupScope::user;
                e.source = "Registro (Run)";
                e.enabled = read_startup_approval(inst, loc, src.kind, v.name);
                // With no recognisable program the field stays unset, which broken_startup_ids
                // does not take for missing.
                if (auto target = command_target(*text, inst.env())) e.target_exists = windows_path_exists(inst, *target);
                out.push_back(std::move(e));
            }
        }
        if (loc.startup_folder) list_folder(inst, loc, out);
    }
    // Sorting pairs of lowered name and index lowers each name once and moves each entry once.
    // Equal names keep the order of discovery: machine before users, registry before folder.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(platform::lower_text(out[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ipc::StartupEntry> sorted;
    sorted.reserve(out.size());
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
}

// Malformed ids fail with bad_request before the installation is touched; well-formed ids whose
// scope or entry is absent fail with not_found. The id is split at its first two bars only, so
// "m|run|A|B" names the value "A|B".
vd::Result<void> set_startup_enabled(const Installation& inst, std::string_view id, bool enabled) {
    const vd::Error invalid{ErrorCode::bad_request, "identificador de programa de inicio no válido"};
    const vd::Error gone{ErrorCode::not_found, "ese programa de inicio ya no existe; actualiza la lista"};
    const std::size_t bar1 = id.find('|');
    if (bar1 == std::string_view::npos) return vd::fail(invalid);
    const std::size_t bar2 = id.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos) return vd::fail(invalid);
    const std::string_view tag = id.substr(0, bar1);
    const std::string_view kind_text = id.substr(bar1 + 1, bar2 - bar1 - 1);
    const std::string_view name = id.substr(bar2 + 1);

    if (tag != "m" && !(tag.starts_with("u-") && is_user_sid(tag.substr(2)))) return vd::fail(invalid);
    StartupKind kind;
    if (kind_text == "run") {
        kind = StartupKind::run;
    } else if (kind_text == "run32") {
        kind = StartupKind::run32;
    } else if (kind_text == "folder") {
        kind = StartupKind::folder;
    } else {
        return vd::fail(invalid);
    }
    // The explicit length 3 makes the leading NUL part of the set; without it the literal would
    // end there and the set would be empty. Refusing separators keeps a folder name from leading
    // to another directory.
    if (name.empty() || name.size() > 260 || name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
        return vd::fail(invalid);

    const auto scopes = startup_scopes(inst);
    const auto loc = std::find_if(scopes.begin(), scopes.end(), [&](const StartupLocation& l) { return l.tag == tag; });
    if (loc == scopes.end()) return vd::fail(gone);

    if (kind == StartupKind::folder) {
        if (!loc->startup_folder) return vd::fail(gone);
        auto dir = inst.drives().open_dir(*loc->startup_folder);
        if (!dir || !folder_has_file(dir->get(), name)) return vd::fail(gone);
    } else {
        if (kind == StartupKind::run32 && !loc->machine) return vd::fail(gone);
        // The registration is looked up again, so no approval value is written for a program that
        // has since been removed.
        const Source& src = registry_sources[kind == StartupKind::run ? 0 : 1];
        if (!inst.registry().value(key_of(*loc, src.run_key), name)) return vd::fail(gone);
    }

    // The value has 12 bytes: the state in byte 0, zeros in 1 to 3, and in 4 to 11 the time of
    // disabling, lowest byte first. A time of 0x0102 would give byte 4 the value 0x02 and byte 5
    // 0x01. Enabling leaves the time at zero.
    std::vector<std::uint8_t> data(12, 0);
    data[0] = enabled ? 2 : 3;
    if (!enabled) {
        const std::uint64_t ft = filetime_now_seconds();
        for (int i = 0; i < 8; ++i) data[4 + i] = static_cast<std::uint8_t>(ft >> (8 * i));
    }
    // The approval key need not exist yet, so it is created on demand.
    auto written = inst.registry().set_value(approval_key(*loc, kind), RegValue::binary(std::string(name), std::move(data)),
                                           platform::KeyCreate::create);
    if (!written) return vd::fail(startup_os_error(written.error()));
    return {};
}

std::vector<std::string> broken_startup_ids(const std::vector<ipc::StartupEntry>& entries) {
    std::vector<std::string> out;
    // Comparing the optional with false matches a known absence; an unset one is not equal to
    // false and is left alone.
    for (const auto& e : entries)
        if (e.enabled && e.target_exists == false) out.push_back(e.id);
    return out;
}

// Works from left to right and does not expand inserted values again. An unset name keeps its
// text: with NO unset and TEMP set to C:\T, "%NO%TEMP%" becomes "%NOC:\T", because the second
// percent sign gets its own chance to open a name. A lone percent sign and "%%" stay as written.
std::string expand_env_vars(std::string_view text, const platform::WindowsEnv& env) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('%', i);
        if (open == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            return out;
        }
        const std::string_view name = text.substr(open + 1, close - open - 1);
        std::optional<std::string> value = name.empty() ? std::nullopt : env.get(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // The second '%' may open a name of its own.
            out += '%';
            i = open + 1;
        }
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

std::optional<std::string> command_target(std::string_view command, const platform::WindowsEnv& env) {
    const std::string expanded = expand_env_vars(platform::trim_white_space(command), env);
    if (expanded.empty()) return std::nullopt;
    if (expanded[0] == '"') {
        const std::size_t close = expanded.find('"', 1);
        // For "C:\a.exe" /x the closing quote is at index 9, so 8 characters are taken from index
        // 1. Without a closing quote the rest of the line is the path.
        std::string inner = expanded.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (inner.empty()) return std::nullopt;
        return inner;
    }
    // Lowering only ASCII letters keeps the length, so a position found in this copy is valid in
    // the original text.
    std::string lowered = expanded;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Cutting at the extension keeps an unquoted path with spaces whole: C:\Program Files\A\a.exe
    // -x gives C:\Program Files\A\a.exe, where splitting at spaces would give C:\Program. The
    // first word is used when no extension is found.
    for (std::string_view ext : {".exe", ".bat", ".cmd", ".com", ".lnk"}) {
        const std::size_t at = lowered.find(ext);
        if (at != std::string::npos) return expanded.substr(0, at + ext.size());
    }
    const auto words = platform::split_white_space(expanded);
    if (words.empty()) return std::nullopt;
    return std::string(words.front());
}

vd::Result<ipc::StartupList> startup_list_task(const Installation& inst) {
    auto entries = list_startup_entries(inst);
    if (!entries) return vd::fail(std::move(entries).error());
    return ipc::StartupList{std::move(*entries)};
}

vd::Result<void> startup_set_task(const Installation& inst, std::string id, bool enabled) {
    return set_startup_enabled(inst, id, enabled);
}

// The first failure ends the job with its error, and entries switched off before it stay off. A
// repeated run continues from there, since disabled entries no longer count as broken.
vd::Result<std::uint32_t> disable_broken_startup_task(const Installation& inst) {
    auto entries = list_startup_entries(inst);
    if (!entries) return vd::fail(std::move(entries).error());
    const auto ids = broken_startup_ids(*entries);
    for (const std::string& id : ids) {
        auto done = set_startup_enabled(inst, id, false);
        if (!done) return vd::fail(std::move(done).error());
    }
    return static_cast<std::uint32_t>(ids.size());
}

}  // namespace vd::optimize
