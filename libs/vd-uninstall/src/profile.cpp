/*
 * Maps Windows paths onto the host's files and decides which folders may count as an application's
 * own. locate_win_path walks a path one component at a time without passing through links, and the
 * stat, size, listing and comparison helpers build on it. profile_context gathers the shared
 * folders and user profiles from environment, registry and disk into a ProfileContext. From that
 * come the lists of roots, which serve both as places an application may use and as folders that
 * must themselves stay. name_key supplies the common form in which names are compared.
 */
#include "vd/uninstall/profile.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "vd/base/text_case.hpp"
#include "vd/base/utf8.hpp"
#include "vd/platform/installation.hpp"
#include "vd/platform/paths.hpp"

namespace vd::uninstall {
namespace {

using platform::EntryKind;
using platform::EntryStat;

// Entries are in name_key form, lower case without spaces or punctuation: the folder "Common
// Files" is caught by "commonfiles". An entry written with a space would have no effect.
constexpr std::array<std::string_view, 49> generic_words = {
    "microsoft", "windows",   "common",      "commonfiles", "data",     "cache",       "temp",
    "programs",  "apps",      "app",         "local",       "roaming",  "system",      "user",
    "users",     "default",   "public",      "packages",    "windowsapps", "google",   "adobe",
    "intel",     "nvidia",    "amd",         "java",        "python",   "mozilla",     "apple",
    "oracle",    "microsoftshared", "installer", "uninstall", "setup",  "update",      "updates",
    "logs",      "log",       "crashdumps",  "programdata", "software", "classes",     "policies",
    "wow6432node", "nvidiacorporation", "realtek", "dell",  "hp",       "lenovo",      "asus",
};

// Compared with the lower-cased folder name and not with its name_key, so here the spaces stay.
constexpr std::array<std::string_view, 6> skipped_profiles = {
    "public", "default", "all users", "default user", "defaultuser0", "wdagutilityaccount",
};

bool is_sep(char c) { return c == '\\' || c == '/'; }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// Only a drive path can name a folder of the installation.
std::optional<std::string> absolute_env(const platform::WindowsEnv& env, std::string_view name) {
    auto v = env.get(name);
    if (!v || !platform::CanonicalPath::parse(*v)) return std::nullopt;
    return v;
}

std::string join(std::string_view base, std::string_view rest) { return platform::win_join(base, rest); }

std::optional<vd::unique_fd> open_folder(const platform::DriveMap& drives, std::string_view path) {
    auto where = locate_win_path(drives, path);
    if (!where || where->st.kind != EntryKind::folder) return std::nullopt;
    // root is set only when the path is the drive itself; in that case there is no parent folder
    // to open the entry from.
    if (where->root) return std::move(where->root);
    vd::unique_fd out;
    if (platform::open_checked_subdir(where->parent.get(), where->name.c_str(), where->st, out) != 0)
        return std::nullopt;
    return out;
}

// Adds up file sizes during a walk. on_name counts each entry and answers false once
// max_size_entries is exceeded; bytes keeps what was added up to then.
class SizeVisitor final : public platform::WalkVisitor {
public:
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    bool on_name(const platform::WalkEntry&) override { return ++entries <= max_size_entries; }
    bool on_file(const platform::WalkEntry& e) override {
        bytes += e.st->size;
        return true;
    }
    bool on_leave(const platform::WalkEntry&, bool) override { return true; }
};

// Deep enough for any real tree; a deeper folder counts nothing.
constexpr unsigned size_walk_depth = 256;

}  // namespace

// The components before the last must be real folders; a link among them ends the search. The last
// one may be anything, a link included, and is described in st for the caller to judge. On success
// either root is set, for a bare drive, or parent and name are.
std::optional<LocatedEntry> locate_win_path(const platform::DriveMap& drives, std::string_view path,
                                            bool* link_on_way) {
    // Cleared first, so a failure for any other reason, such as a missing folder, leaves it false.
    if (link_on_way) *link_on_way = false;
    auto parsed = platform::parse_win_path(path);
    if (!parsed) return std::nullopt;
    auto root = drives.open_root(parsed->drive);
    if (!root) return std::nullopt;
    LocatedEntry out;
    out.canonical = fmt::format("{}:\\", parsed->drive);
    struct stat rs;
    if (::fstat(root->get(), &rs) != 0) return std::nullopt;
    // way lists the folders passed through, starting with the drive root, by device and inode.
    out.way.push_back({rs.st_dev, rs.st_ino});
    if (parsed->components.empty()) {
        // For a bare drive the root is the target, and the target does not belong to its own way.
        out.way.clear();
        out.st.kind = EntryKind::folder;
        out.st.dev = rs.st_dev;
        out.st.ino = rs.st_ino;
        out.root = std::move(*root);
        return out;
    }
    vd::unique_fd dir = std::move(*root);
    // Follows dir: stat_entry receives the device of the folder being read together with its
    // descriptor.
    dev_t dev = rs.st_dev;
    const auto& comps = parsed->components;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        auto host_name = platform::lookup_name(dir.get(), comps[i]);
        if (!host_name) return std::nullopt;
        EntryStat st;
        if (platform::stat_entry(dir.get(), host_name->c_str(), dev, st) != 0) return std::nullopt;
        // The drive part already ends in a backslash, so the first component gets none: "C:\" then
        // "Users" then "\Ana". The names are those lookup_name found on the host, not the caller's
        // spelling.
        if (i > 0) out.canonical += '\\';
        out.canonical += *host_name;
        if (i + 1 == comps.size()) {
            // The last component is described but not opened; the caller gets its parent's
            // descriptor and its host name.
            out.parent = std::move(dir);
            out.name = std::move(*host_name);
            out.st = st;
            return out;
        }
        // Has to precede the next test, which turns a link away like any other entry that is no
        // folder.
        if (st.kind == EntryKind::reparse && link_on_way) *link_on_way = true;
        if (st.kind != EntryKind::folder) return std::nullopt;
        vd::unique_fd next;
        if (platform::open_checked_subdir(dir.get(), host_name->c_str(), st, next) != 0) return std::nullopt;
        // Releases the descriptor of the folder above, so it must follow the open, which still
        // reads through it.
        dir = std::move(next);
        dev = st.dev;
        out.way.push_back({st.dev, st.ino});
    }
    // Not reached: the list of components is not empty here, and the round for the last one
    // returns.
    return std::nullopt;
}

// Compares identity, not text, so the spelling of the path plays no part. The located entry itself
// is not in way: a folder is not reached through itself.
bool LocatedEntry::reached_through(const FileId& folder) const noexcept {
    return std::find(way.begin(), way.end(), folder) != way.end();
}

// "C:\Apps\\" gives "C:\Apps", and "C:\" gives "C:". The result is a view into the argument.
std::string_view trim_trailing_separators(std::string_view p) {
    while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
    return p;
}

ProfileContext profile_context(const platform::Installation& inst) {
    const platform::WindowsEnv& env = inst.env();
    ProfileContext ctx;
    std::string drive = "C:";
    // "C:" remains when the variable is missing or is not valid UTF-8.
    if (auto d = env.get("SystemDrive"); d && vd::is_valid_utf8(*d)) drive = *d;
    const std::string users = drive + "\\Users";
    ctx.program_data = absolute_env(env, "ProgramData");
    for (std::string_view name : {"ProgramFiles", "ProgramFiles(x86)"})
        if (auto v = absolute_env(env, name)) ctx.program_files.push_back(std::move(*v));
    ctx.public_desktop = join(join(users, "Public"), "Desktop");
    ctx.windows_dir = absolute_env(env, "SystemRoot");
    if (!ctx.windows_dir) ctx.windows_dir = absolute_env(env, "windir");
    for (std::string_view name : {"CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432"})
        if (auto v = absolute_env(env, name)) ctx.common_program_files.push_back(std::move(*v));

    // The profile list as written: an image path with a variable in it names no folder here.
    std::vector<std::pair<std::string, std::string>> images;
    platform::Registry& reg = inst.registry();
    const platform::RegKey list{platform::RegRoot::local_machine,
                                "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"};
    // If the list cannot be read, the profiles are still found on disk but carry no SID, and
    // per-user applications then match none of them.
    if (auto sids = reg.subkeys(list)) {
        for (const std::string& sid : *sids) {
            // SIDs with this prefix are those of ordinary local and domain accounts; the built-in
            // service accounts, such as S-1-5-18, are passed over.
            if (sid.size() <= 8 || !sid.starts_with("S-1-5-21-")) continue;
            auto v = reg.value(platform::subkey(list, sid), "ProfileImagePath");
            if (!v) continue;
            auto text = v->text();
            if (!text) continue;
            images.emplace_back(sid, std::move(*text));
        }
    }
    // The folders on disk decide which profiles exist; the registry merely adds the SID. A profile
    // kept outside Users is therefore not in the list.
    for (FolderEntry& e : list_folder_entries(inst.drives(), users)) {
        const std::string lower = vd::lower_text(e.name);
        if (std::find(skipped_profiles.begin(), skipped_profiles.end(), lower) != skipped_profiles.end()) continue;
        if (!e.is_dir) continue;
        UserProfile p{e.name, e.path, std::nullopt};
        for (const auto& [sid, image] : images) {
            // "C:\Users\ana" in the registry matches the folder "C:\Users\Ana". The first match
            // wins, and without one the profile keeps an empty sid.
            if (ascii_iequal(image, e.path)) {
                p.sid = sid;
                break;
            }
        }
        ctx.profiles.push_back(std::move(p));
    }
    return ctx;
}

// The last two lie inside AppData\Local and are listed all the same: the leftover scan reads roots
// one level deep, and is_removable_path protects just the folders named to it and those above
// them.
std::vector<std::string> profile_app_data_dirs(std::string_view p) {
    return {join(p, "AppData\\Roaming"), join(p, "AppData\\Local"), join(p, "AppData\\LocalLow"),
            join(p, "AppData\\Local\\Programs"), join(p, "AppData\\Local\\Temp")};
}

// The user's own documents. They feed the protected list in is_removable_path and are not places
// to look for leftovers.
std::vector<std::string> profile_personal_dirs(std::string_view p) {
    std::vector<std::string> out;
    for (std::string_view d : {"Documents", "Downloads", "Desktop", "Pictures", "Music", "Videos"})
        out.push_back(join(p, d));
    return out;
}

// For a per-user application the roots of profiles with another or an unknown SID are left out. If
// no profile fits, the list is empty and may_be_app_folder answers false for every folder.
std::vector<std::string> allowed_roots_for(const InstalledApp& app, const ProfileContext& ctx) {
    if (!app.sid) return allowed_leftover_roots(ctx);
    std::vector<std::string> out;
    for (const UserProfile& p : ctx.profiles) {
        if (!p.sid || !ascii_iequal(*p.sid, *app.sid)) continue;
        for (std::string& d : profile_app_data_dirs(p.folder)) out.push_back(std::move(d));
        for (std::string& d : profile_known_dirs(p.folder)) out.push_back(std::move(d));
    }
    return out;
}

// With the usual roots, "C:\Program Files\Painter" passes, "C:\Program Files" fails as a root
// itself, and "D:\Games\Painter" fails because it lies under no root.
bool may_be_app_folder(const InstalledApp& app, std::string_view folder, const ProfileContext& ctx) {
    const auto f = platform::CanonicalPath::parse(folder);
    if (!f || !is_removable_path(folder, ctx)) return false;
    bool inside = false;
    for (const std::string& r : allowed_roots_for(app, ctx)) {
        const auto root = platform::CanonicalPath::parse(r);
        if (!root || !f->is_below(*root)) continue;
        // A Start Menu lies inside AppData\Roaming: being in it decides.
        if (is_shortcut_root(r)) return false;
        // The loop must not stop at this first hit: a folder in the Start Menu is also below
        // AppData\Roaming, which comes earlier in the list, and the Start Menu root has yet to
        // refuse it.
        inside = true;
    }
    return inside;
}

// Judged by text alone, so the folder must come without a trailing separator.
// AppData\Local\Programs ends in "\programs" too but has no "start menu" in it and is an ordinary
// root.
bool is_shortcut_root(std::string_view folder) {
    const std::string n = normalize_path(folder);
    return n.ends_with("\\desktop") || (n.ends_with("\\programs") && n.find("start menu") != std::string::npos);
}

std::vector<std::string> profile_known_dirs(std::string_view p) {
    return {join(p, "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"), join(p, "Desktop")};
}

std::vector<std::string> common_shortcut_dirs(const ProfileContext& ctx) {
    std::vector<std::string> out;
    if (ctx.program_data) out.push_back(join(*ctx.program_data, "Microsoft\\Windows\\Start Menu\\Programs"));
    out.push_back(ctx.public_desktop);
    return out;
}

// Has two uses: allowed_roots_for takes it as the places where a machine-wide application may own
// a folder, and is_removable_path as folders that must not be removed themselves. An added root
// takes effect in both.
std::vector<std::string> allowed_leftover_roots(const ProfileContext& ctx) {
    std::vector<std::string> out;
    if (ctx.program_data) out.push_back(*ctx.program_data);
    out.insert(out.end(), ctx.program_files.begin(), ctx.program_files.end());
    for (std::string& d : common_shortcut_dirs(ctx)) out.push_back(std::move(d));
    for (const UserProfile& p : ctx.profiles) {
        for (std::string& d : profile_app_data_dirs(p.folder)) out.push_back(std::move(d));
        for (std::string& d : profile_known_dirs(p.folder)) out.push_back(std::move(d));
    }
    return out;
}

// Keeps letters and digits and lower-cases them: "Painter 2.1 (x64)" becomes "painter21x64". Bytes
// that are not valid UTF-8 are skipped. A name of symbols alone gives an empty key. Key lengths
// tested elsewhere are bytes, so an "é" counts as two.
std::string name_key(std::string_view text) {
    std::string kept;
    std::size_t i = 0;
    while (i < text.size()) {
        const vd::Utf8Char c = vd::decode_utf8(text, i);
        i += c.length;
        if (!c.valid) continue;
        const auto cp = static_cast<UChar32>(c.code_point);
        const int8_t type = u_charType(cp);
        if (u_isUAlphabetic(cp) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
            type == U_OTHER_NUMBER)
            vd::append_utf8(kept, c.code_point);
    }
    return vd::lower_text(kept);
}

// Expects a name_key result; raw text such as "Common Files" would slip past the table. Keys under
// four bytes count as generic because they say too little.
bool is_generic_name(std::string_view key) {
    return key.size() < 4 || std::find(generic_words.begin(), generic_words.end(), key) != generic_words.end();
}

// Changes case and slashes and nothing else: dot steps and trailing separators stay, so two
// spellings of one folder can still differ.
std::string normalize_path(std::string_view path) {
    std::string out = vd::lower_text(path);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Refuses a folder that is protected, contains a protected one, or lies in the Windows folder.
// "C:\Users\Ana\AppData" fails because Roaming is inside it, while
// "C:\Users\Ana\AppData\Roaming\Painter" passes. A path that does not parse or is written with dot
// steps is refused as well.
bool is_removable_path(std::string_view folder, const ProfileContext& ctx) {
    const auto f = platform::CanonicalPath::parse(folder);
    if (!f || f->had_dot() || f->went_up() || f->depth() < 2) return false;
    std::vector<std::string> protected_dirs = allowed_leftover_roots(ctx);
    // The users' own folders are never anyone's leftovers, the shared profile's included.
    for (const UserProfile& p : ctx.profiles) {
        protected_dirs.push_back(p.folder);
        for (std::string& d : profile_personal_dirs(p.folder)) protected_dirs.push_back(std::move(d));
    }
    // The parent of the public desktop is the Public folder, which profile_context leaves out of
    // the profiles, so its Documents, Downloads and so on are added here.
    for (std::string& d : profile_personal_dirs(platform::win_parent(ctx.public_desktop)))
        protected_dirs.push_back(std::move(d));
    protected_dirs.insert(protected_dirs.end(), ctx.common_program_files.begin(), ctx.common_program_files.end());
    if (ctx.windows_dir) {
        // Windows is guarded in both directions: this test refuses what lies in it, and its place
        // in protected_dirs refuses the folders above it.
        if (const auto w = platform::CanonicalPath::parse(*ctx.windows_dir); w && f->is_within(*w)) return false;
        protected_dirs.push_back(*ctx.windows_dir);
    }
    for (const std::string& d : protected_dirs)
        if (const auto e = platform::CanonicalPath::parse(d); e && e->is_within(*f)) return false;
    return true;
}

// Makes no comparison of ids, so the caller has to leave the application being removed out of
// others, or its own folder would be reported.
bool other_app_contains(const std::vector<InstalledApp>& others, const platform::CanonicalPath& folder) {
    for (const InstalledApp& app : others) {
        if (!app.install_location) continue;
        if (const auto l = platform::CanonicalPath::parse(*app.install_location); l && l->is_within(folder)) return true;
    }
    return false;
}

// A link is reported as a link, kind reparse, and not as what it points to.
std::optional<EntryStat> stat_win_path(const platform::DriveMap& drives, std::string_view path) {
    auto where = locate_win_path(drives, path);
    if (!where) return std::nullopt;
    return where->st;
}

// Gives the path with the names as found on the host. A link has no canonical path here, since the
// text would name the link and not the folder behind it.
std::optional<std::string> canonical_win_path(const platform::DriveMap& drives, std::string_view path) {
    auto where = locate_win_path(drives, path);
    if (!where || where->st.kind == EntryKind::reparse) return std::nullopt;
    return std::move(where->canonical);
}

bool matches_any_canonical(const platform::DriveMap& drives, const std::vector<std::string>& folders,
                           std::string_view path) {
    // The same host folder, whatever letter or spelling reaches it.
    const auto p = locate_win_path(drives, path);
    if (!p || p->st.kind == EntryKind::reparse) return false;
    for (const std::string& f : folders) {
        // A listed folder that no longer exists, or is a link, is passed over and cannot match.
        const auto c = locate_win_path(drives, f);
        if (c && c->st.kind != EntryKind::reparse && c->id() == p->id()) return true;
    }
    return false;
}

// Returns 0 for a folder that cannot be opened, so a caller cannot tell that from an empty one. If
// the walk ends early, the sum so far is returned.
std::uint64_t folder_size(const platform::DriveMap& drives, std::string_view folder) {
    auto dir = open_folder(drives, folder);
    if (!dir) return 0;
    SizeVisitor visitor;
    std::string display(folder);
    platform::walk_tree(std::move(*dir), display, '\\', size_walk_depth, visitor);
    return visitor.bytes;
}

// Links count 0, because removing one would not free the space of its target.
std::uint64_t path_size(const platform::DriveMap& drives, std::string_view path) {
    auto st = stat_win_path(drives, path);
    if (!st || st->kind == EntryKind::reparse) return 0;
    if (st->kind == EntryKind::folder) return folder_size(drives, path);
    return st->size;
}

// Each failure to open or read the folder gives an empty list, so callers can pass folders that
// may not exist.
std::vector<FolderEntry> list_folder_entries(const platform::DriveMap& drives, std::string_view folder) {
    std::vector<FolderEntry> out;
    auto dir = open_folder(drives, folder);
    if (!dir) return out;
    struct stat ds;
    // Read before the descriptor moves into stream; the device number is needed for stat_entry in
    // the loop.
    if (::fstat(dir->get(), &ds) != 0) return out;
    platform::DirStream stream(std::move(*dir));
    if (!stream.valid()) return out;
    while (const dirent* e = stream.next()) {
        EntryStat st;
        if (platform::stat_entry(stream.fd(), e->d_name, ds.st_dev, st) != 0) continue;
        // Leaving links out here keeps the leftover scan from proposing one or descending through
        // it.
        if (st.kind == EntryKind::reparse) continue;
        FolderEntry fe;
        fe.name = platform::display_text(e->d_name);
        fe.path = join(folder, fe.name);
        fe.is_dir = st.kind == EntryKind::folder;
        out.push_back(std::move(fe));
    }
    return out;
}

// Compares the first four components only, so a longer path with the same beginning passes too.
// The size test guards the indexing below.
bool same_components(const std::vector<std::string_view>& parts, const std::string_view (&names)[4]) {
    if (parts.size() < 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (!ascii_iequal(parts[i], names[i])) return false;
    return true;
}

// Only a refusal of access gets a text of its own, with advice for the user; other errors show
// their message unchanged.
std::string removal_error_text(const vd::Error& error) {
    if (error.code == ErrorCode::access_denied) return "en uso o sin permisos (cierra la aplicación y reinténtalo)";
    return error.message;
}

}  // namespace vd::uninstall
