/*
 * Translates between Windows paths and host paths, and compares Windows paths by their components.
 * Windows text goes through parse_win_path, which reduces it to a drive letter and components;
 * CanonicalPath stores that result for comparisons, and DriveMap uses it to pick a drive and walk
 * down its host folder. The drive table itself comes from the environment, a text list or a
 * vector, and from_list normalizes it before lookups rely on it. Names are matched against what
 * the host folder holds, so a path written in another case can still reach its entry.
 */
#include "vd/platform/paths.hpp"

#include "vd/base/utf8.hpp"
#include "vd/platform/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "vd/base/os_error.hpp"

namespace vd::platform {
namespace {

bool is_sep(char c) noexcept { return c == '\\' || c == '/'; }
bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

Unexpected<Error> invalid_path(std::string_view path) {
    return fail(ErrorCode::invalid_path, fmt::format("ruta no válida: {}", display_text(path)));
}

// Length of the "C:\" style root of a path, 0 when it has none.
std::size_t root_length(std::string_view p) noexcept {
    // A bare "C:" counts as a root of 2 and "C:\" as one of 3; parse_win_path accepts only the
    // latter, which rules out drive-relative text such as "C:file".
    if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') return (p.size() >= 3 && is_sep(p[2])) ? 3 : 2;
    return 0;
}

}  // namespace

// Leading separators of the name are dropped, so joining "C:\Users" with "\ana" gives
// "C:\Users\ana". An empty name returns the base unchanged, with no separator added.
std::string win_join(std::string_view base, std::string_view name) {
    while (!name.empty() && is_sep(name.front())) name.remove_prefix(1);
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out.append(base);
    if (!out.empty() && !is_sep(out.back()) && !name.empty()) out.push_back('\\');
    out.append(name);
    return out;
}

// Works purely on the text and returns a view into it, so the caller's string must outlive the
// result. "C:\Users\ana\" gives "C:\Users", "C:\Users" gives "C:\", and a bare root gives an empty
// view, which lets a loop towards the top stop.
std::string_view win_parent(std::string_view path) noexcept {
    const std::size_t root = root_length(path);
    while (path.size() > root && is_sep(path.back())) path.remove_suffix(1);
    if (path.size() <= root) return {};
    std::size_t i = path.size();
    while (i > root && !is_sep(path[i - 1])) --i;
    // The cut leaves the separator at the end of the parent; it is stripped next, but not into the
    // root, so "C:\" keeps its backslash.
    std::string_view parent = path.substr(0, i);
    while (parent.size() > root && is_sep(parent.back())) parent.remove_suffix(1);
    return parent;
}

// Mirrors win_parent: trailing separators are ignored and the scan stops at the root, so
// "C:\Users\" gives "Users" and "C:\" gives an empty view into the same text.
std::string_view win_file_name(std::string_view path) noexcept {
    const std::size_t root = root_length(path);
    while (path.size() > root && is_sep(path.back())) path.remove_suffix(1);
    std::size_t i = path.size();
    while (i > root && !is_sep(path[i - 1])) --i;
    return path.substr(i);
}

// A path that does not parse is within nothing, so an invalid argument on either side yields false
// instead of an error.
bool win_is_within(std::string_view path, std::string_view folder) {
    auto p = CanonicalPath::parse(path);
    auto f = CanonicalPath::parse(folder);
    return p && f && p->is_within(*f);
}

// The components are views into the given text, not copies, so a WinPath must not outlive the
// string it was parsed from.
Result<WinPath> parse_win_path(std::string_view text) {
    // A NUL would cut the name short once it reaches a system call through c_str(), so the path
    // used would differ from the path checked.
    if (text.find('\0') != std::string_view::npos) return invalid_path(text);
    std::string_view p = text;
    // Win32 file namespace prefix "\\?\C:\..."; other device paths are refused.
    if (p.size() >= 4 && is_sep(p[0]) && is_sep(p[1]) && p[2] == '?' && is_sep(p[3])) p.remove_prefix(4);
    // Demands letter, colon and separator. UNC paths, relative paths and "C:file" all have another
    // root length and are refused.
    if (root_length(p) != 3) return invalid_path(text);
    WinPath out;
    out.drive = ascii_upper(p[0]);
    p.remove_prefix(3);
    while (!p.empty()) {
        std::size_t end = 0;
        while (end < p.size() && !is_sep(p[end])) ++end;
        const std::string_view part = p.substr(0, end);
        p.remove_prefix(end < p.size() ? end + 1 : end);
        // Repeated and trailing separators produce empty parts; dropping them makes "C:\a\\b\" the
        // same as "C:\a\b".
        if (part.empty()) continue;
        if (part == ".") {
            out.had_dot = true;
            continue;
        }
        if (part == "..") {
            out.went_up = true;
            // Going up from the root stays at the root: "C:\..\a" becomes "C:\a". The flag is
            // still set, so a caller can tell that the text held "..".
            if (!out.components.empty()) out.components.pop_back();
            continue;
        }
        out.components.push_back(part);
    }
    return out;
}

// The drive root already ends in a backslash, so separators go only between components; with no
// components the result is just "C:\".
std::string format_win_path(const WinPath& path) {
    std::string out{path.drive, ':', '\\'};
    for (std::size_t i = 0; i < path.components.size(); ++i) {
        if (i) out.push_back('\\');
        out.append(path.components[i]);
    }
    return out;
}

// ---- the canonical form --------------------------------------------------------

namespace {

// Names ending in dots or spaces are taken as they stand: Windows would open
// "Users." as Users, but a host may hold both, and a lookup reaches each by
// its own name, so a rule must not take one for the other.
bool same_component(std::string_view a, std::string_view b) noexcept { return vd::same_windows_name(a, b); }

}  // namespace

// Keeps its own formatted text and records each component as an offset and length into it, so
// unlike WinPath the result does not depend on the input string staying alive.
Result<CanonicalPath> CanonicalPath::parse(std::string_view text) {
    const WinPath parsed = VD_TRY(parse_win_path(text));
    CanonicalPath out;
    out.drive_ = parsed.drive;
    out.had_dot_ = parsed.had_dot;
    out.went_up_ = parsed.went_up;
    out.text_ = format_win_path(parsed);
    out.parts_.reserve(parsed.components.size());
    // The offsets must follow the layout format_win_path writes. For "C:\Users\ana" they are 3
    // with length 5, then 3 + 5 + 1 = 9 with length 3.
    std::uint32_t at = 3;  // after "C:\"
    for (const std::string_view c : parsed.components) {
        out.parts_.emplace_back(at, static_cast<std::uint32_t>(c.size()));
        at += static_cast<std::uint32_t>(c.size()) + 1;
    }
    return out;
}

// Compares whole components, so "C:\Users2" is not within "C:\Users" as a plain prefix test would
// claim. A folder is within itself. The depth test comes first so that component(i) stays in range
// for both paths.
bool CanonicalPath::is_within(const CanonicalPath& folder) const noexcept {
    if (drive_ != folder.drive_ || folder.depth() > depth()) return false;
    for (std::size_t i = 0; i < folder.depth(); ++i)
        if (!same_component(component(i), folder.component(i))) return false;
    return true;
}

bool CanonicalPath::is_below(const CanonicalPath& folder) const noexcept {
    return depth() > folder.depth() && is_within(folder);
}

// With equal depth, being within the other path means that all components match, so one direction
// is enough.
bool same_path(const CanonicalPath& a, const CanonicalPath& b) noexcept {
    return a.depth() == b.depth() && a.is_within(b);
}

void append_display_text(std::string& out, std::string_view s) {
    // next_code_point moves i forward itself, which is why the loop has no increment.
    for (std::size_t i = 0; i < s.size();) vd::append_utf8(out, vd::next_code_point(s, i));
}

std::string display_text(std::string_view bytes) { return vd::lossy_utf8(bytes); }

// ---- drive map ---------------------------------------------------------------

namespace {

std::optional<DriveType> parse_drive_type(std::string_view t) {
    if (t == "fixed") return DriveType::fixed;
    if (t == "removable") return DriveType::removable;
    if (t == "network") return DriveType::network;
    if (t == "cdrom") return DriveType::cdrom;
    if (t == "ramdisk") return DriveType::ramdisk;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

Unexpected<Error> bad_config(std::string_view what) {
    return fail(ErrorCode::invalid_config, fmt::format("VELDRIN_DRIVES no es válido: {}", display_text(what)));
}

// The host spelling of one component below dir_fd, or the name as written
// when nothing matches.
std::string host_component(int dir_fd, std::string_view name, bool& exists) {
    // The spelling found on the host replaces the one asked for, so the name can be passed to
    // calls that are sensitive to case.
    if (auto found = lookup_name(dir_fd, name)) {
        exists = true;
        return std::move(*found);
    }
    exists = false;
    return std::string{name};
}

}  // namespace

// Without any configuration the host's root folder serves as a fixed drive C.
DriveMap::DriveMap() : drives_{Drive{'C', "/", DriveType::fixed}} {}

// Brings the drives into the form the other methods rely on: upper-case letters, absolute host
// roots without trailing slashes, sorted by letter and without duplicates. The single "/" survives
// the trimming, which is why to_windows treats it separately.
Result<DriveMap> DriveMap::from_list(std::vector<Drive> drives) {
    for (auto& d : drives) {
        if (!is_letter(d.letter)) return bad_config(std::string(1, d.letter));
        d.letter = ascii_upper(d.letter);
        if (d.host_root.empty() || d.host_root.front() != '/' ||
            d.host_root.find('\0') != std::string::npos)
            return bad_config(d.host_root);
        while (d.host_root.size() > 1 && d.host_root.back() == '/') d.host_root.pop_back();
    }
    // Sorting puts equal letters side by side for the duplicate check below. Letters are upper
    // case by now, so "c" and "C" collide as well.
    std::sort(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
    for (std::size_t i = 1; i < drives.size(); ++i)
        if (drives[i].letter == drives[i - 1].letter)
            return bad_config(fmt::format("la unidad {}: aparece dos veces", drives[i].letter));
    return DriveMap{std::move(drives)};
}

// Reads entries such as "C=/mnt/c,D=/media/usb:removable", where a missing type means fixed. Empty
// entries are skipped, so a trailing comma does no harm, but a list with no drive at all is an
// error.
Result<DriveMap> DriveMap::parse(std::string_view text) {
    std::vector<Drive> drives;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry.size() < 3 || !is_letter(entry[0]) || entry[1] != '=') return bad_config(entry);
        std::string_view root = entry.substr(2);
        DriveType type = DriveType::fixed;
        // The type follows the last ":"; a host folder may itself hold ":".
        if (const std::size_t colon = root.rfind(':'); colon != std::string_view::npos) {
            const auto t = parse_drive_type(root.substr(colon + 1));
            // Whatever follows the last colon must be a known type. A host folder whose name holds
            // a colon therefore needs its type written out: "E=/mnt/a:b" is refused,
            // "E=/mnt/a:b:fixed" is accepted.
            if (!t) return bad_config(entry);
            type = *t;
            root = root.substr(0, colon);
        }
        drives.push_back(Drive{entry[0], std::string{root}, type});
    }
    if (drives.empty()) return bad_config("ninguna unidad");
    return from_list(std::move(drives));
}

Result<DriveMap> DriveMap::from_env() {
    const char* text = std::getenv("VELDRIN_DRIVES");
    if (text == nullptr || *text == '\0') return DriveMap{};
    return parse(text);
}

// The pointer refers to an element of drives_, so it is valid only as long as this map is alive
// and unchanged.
const Drive* DriveMap::drive(char letter) const noexcept {
    letter = ascii_upper(letter);
    for (const auto& d : drives_)
        if (d.letter == letter) return &d;
    return nullptr;
}

std::vector<std::string> DriveMap::fixed_roots() const {
    std::vector<std::string> out;
    for (const auto& d : drives_)
        if (d.type == DriveType::fixed) out.push_back(std::string{d.letter, ':', '\\'});
    return out;
}

// Resolves spelling as far as the host tree goes and appends the rest as written, so a path that
// does not exist yet still gets a host path. Only an invalid path or an unmapped drive is an
// error.
Result<std::string> DriveMap::to_host(std::string_view win_path) const {
    const WinPath parsed = VD_TRY(parse_win_path(win_path));
    const Drive* d = drive(parsed.drive);
    if (d == nullptr)
        return fail(ErrorCode::not_found, fmt::format("la unidad {}: no está disponible", parsed.drive));
    std::string out = d->host_root;
    // A failed open is not reported: dir stays empty, and the components are then appended in the
    // caller's spelling.
    unique_fd dir{::open(d->host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (const auto part : parsed.components) {
        bool exists = false;
        std::string name = dir ? host_component(dir.get(), part, exists) : std::string{part};
        if (out.back() != '/') out.push_back('/');
        out.append(name);
        if (dir) {
            // Looking further needs the folder itself; a link or a file ends the lookup.
            const int next = exists ? ::openat(dir.get(), name.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                    : -1;
            dir.reset(next);
        }
    }
    return out;
}

// Several drives can cover one host path; the longest root wins. With C at "/" and D at "/mnt/d",
// "/mnt/d/x" becomes "D:\x" and not "C:\mnt\d\x". A path under no drive gives nullopt.
std::optional<std::string> DriveMap::to_windows(std::string_view host_path) const {
    const Drive* best = nullptr;
    std::string_view rest;
    for (const auto& d : drives_) {
        const std::string_view root = d.host_root;
        std::string_view tail;
        if (root == "/") {
            if (host_path.empty() || host_path.front() != '/') continue;
            tail = host_path.substr(1);
        } else {
            if (!host_path.starts_with(root)) continue;
            tail = host_path.substr(root.size());
            // The root must end at a component boundary, otherwise "/mnt/data" would be taken as
            // lying under "/mnt/d".
            if (!tail.empty() && tail.front() != '/') continue;
        }
        if (best == nullptr || root.size() > best->host_root.size()) {
            best = &d;
            rest = tail;
        }
    }
    if (best == nullptr) return std::nullopt;
    std::string out{best->letter, ':', '\\'};
    bool first = true;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (!first) out.push_back('\\');
        out.append(part);
        first = false;
    }
    return out;
}

Result<unique_fd> DriveMap::open_root(char letter) const {
    const Drive* d = drive(letter);
    if (d == nullptr)
        return fail(ErrorCode::not_found, fmt::format("la unidad {}: no está disponible", ascii_upper(letter)));
    unique_fd fd{::open(d->host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd) {
        // errno is saved before the message is built, since formatting may make calls that
        // overwrite it.
        const int err = errno;
        return fail(err == ENOENT ? ErrorCode::not_found : ErrorCode::io_error,
                    os_error(err, fmt::format("no se pudo abrir la unidad {}", d->letter)));
    }
    return fd;
}

// Unlike to_host, this requires each component to exist and be a folder, and returns an open
// descriptor for the last one. Each step is taken relative to the folder opened before it, not by
// a full host path.
Result<unique_fd> DriveMap::open_dir(std::string_view win_path) const {
    const WinPath parsed = VD_TRY(parse_win_path(win_path));
    unique_fd dir = VD_TRY(open_root(parsed.drive));
    // The device of the drive's root is passed to stat_entry at each level, so the whole walk is
    // measured against the same device.
    struct stat root_st;
    if (::fstat(dir.get(), &root_st) != 0) {
        const int err = errno;
        return fail(ErrorCode::io_error, os_error(err, fmt::format("no se pudo abrir {}", display_text(win_path))));
    }
    for (const auto part : parsed.components) {
        bool exists = false;
        const std::string name = host_component(dir.get(), part, exists);
        if (!exists)
            return fail(ErrorCode::not_found, fmt::format("no se encontró la carpeta {}", display_text(win_path)));
        EntryStat st;
        if (const int err = stat_entry(dir.get(), name.c_str(), root_st.st_dev, st); err != 0)
            return fail(ErrorCode::io_error, os_error(err, fmt::format("no se pudo abrir {}", display_text(win_path))));
        if (st.kind != EntryKind::folder)
            return fail(ErrorCode::not_found, fmt::format("no se encontró la carpeta {}", display_text(win_path)));
        unique_fd next;
        if (const int err = open_checked_subdir(dir.get(), name.c_str(), st, next); err != 0)
            return fail(ErrorCode::io_error, os_error(err, fmt::format("no se pudo abrir {}", display_text(win_path))));
        // The parent's descriptor is replaced only once the child is open, because the lookup, the
        // stat and the open all go through it.
        dir = std::move(next);
    }
    return dir;
}

}  // namespace vd::platform
