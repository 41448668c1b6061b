/*
 * Turns a Windows-style path into a place on the host and decides which paths a scan may start
 * from. A path is resolved by opening the drive's host folder and going down one component at a
 * time from descriptor to descriptor, refusing links on the way. The path check builds on that
 * result, then tries to open the target and reports what it found as a problem kind plus a Spanish
 * text. The roots for quick and full scans come from the site's configured folders instead, and
 * are not put through that check.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "locate.hpp"
#include "vd/base/os_error.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/security/scan_job.hpp"

namespace vd::security {

namespace detail {

// Returns 0 or an errno value. On success a drive root arrives as an open descriptor in `out.root`
// with no parent, while anything below it arrives as `out.parent` plus `out.name`, not yet opened.
// A final component that is a link still returns 0, so callers must look at `out.st.kind`.
int locate_windows_path(const platform::DriveMap& drives, std::string_view path, Located& out) {
    auto parsed = platform::parse_win_path(path);
    if (!parsed) return EINVAL;
    const platform::Drive* drive = drives.drive(parsed->drive);
    if (drive == nullptr) return ENOENT;
    // The drive root is configuration and may itself be reached through links.
    vd::unique_fd dir(::open(drive->host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    struct stat root_st {};
    if (::fstat(dir.get(), &root_st) != 0) return errno;
    out.seen = {};
    out.seen.drive = parsed->drive;
    out.seen.root_dev = root_st.st_dev;
    out.seen.root_ino = root_st.st_ino;
    if (parsed->components.empty()) {
        out.st = {platform::EntryKind::folder, 0, 0, root_st.st_dev, root_st.st_ino};
        out.root = std::move(dir);
        return 0;
    }
    // Device of the folder open in `dir`; it has to move along with `dir` at each step because the
    // next entry is examined against it.
    dev_t dev = root_st.st_dev;
    const std::size_t last = parsed->components.size() - 1;
    for (std::size_t i = 0; i <= last; ++i) {
        auto name = platform::lookup_name(dir.get(), parsed->components[i]);
        if (!name) return ENOENT;
        platform::EntryStat st;
        if (const int err = platform::stat_entry(dir.get(), name->c_str(), dev, st); err != 0) return err;
        if (i == last) {
            out.parent = std::move(dir);
            // The name is copied here and moved into `out.name` only afterwards; the other order
            // would leave `seen` with an emptied name.
            out.seen.name = *name;
            out.seen.dev = st.dev;
            out.seen.ino = st.ino;
            out.name = std::move(*name);
            out.st = st;
            return 0;
        }
        // Tested before the folder check so that a link in the middle gives ELOOP, which
        // check_scan_path reports as "other", and not ENOTDIR, which it reports as "not_found".
        if (st.kind == platform::EntryKind::reparse) return ELOOP;
        if (st.kind != platform::EntryKind::folder) return ENOTDIR;
        vd::unique_fd next;
        if (const int err = platform::open_checked_subdir(dir.get(), name->c_str(), st, next); err != 0)
            return err == EXDEV || err == ESTALE ? ELOOP : err;
        dir = std::move(next);
        dev = st.dev;
        // Only the folders passed through are recorded: for C:\A\B\f.txt, `folders` ends as A, B
        // and `name` as f.txt.
        out.seen.folders.push_back({std::move(*name), st.dev, st.ino});
    }
    return ENOENT;  // not reached: the loop returns at the last component
}

// Meant for a located folder: for C:\A\B it gives A, B, the target included. A drive root has no
// parent, so its chain stays empty.
std::vector<platform::SeenStep> folder_chain(const Located& out) {
    std::vector<platform::SeenStep> chain = out.seen.folders;
    if (out.parent) chain.push_back({out.seen.name, out.seen.dev, out.seen.ino});
    return chain;
}

}  // namespace detail

namespace {

constexpr std::string_view text_empty = "Escribe o elige la ruta de una carpeta o archivo.";
constexpr std::string_view text_relative =
    "La ruta debe ser completa (por ejemplo C:\\Carpeta o D:\\Archivo.zip), no relativa.";
constexpr std::string_view text_no_access =
    "No hay permiso para acceder a esa ruta. Ejecuta Veldrin como administrador o elige otra.";
constexpr std::string_view text_missing =
    "Esa ruta no existe. Si es una unidad externa o de red, comprueba que está conectada.";
constexpr std::string_view text_not_checked = "No se pudo comprobar la ruta: {}";
constexpr std::string_view text_not_normal = "Esa ruta no es una carpeta ni un archivo normal.";
constexpr std::string_view text_no_read =
    "No hay permiso para leer esa ruta. Ejecuta Veldrin como administrador o elige otra.";
constexpr std::string_view text_unreadable = "No se puede leer esa ruta: {}";

bool is_sep(char c) { return c == '\\' || c == '/'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Windows' rule: a drive letter with a separator after it, a share
// (\\server\share) or a device or long-path prefix (\\?\, \\.\). "C:name"
// and "\name" are relative to something the service does not have.
bool is_absolute_windows(std::string_view p) {
    if (p.size() >= 3 && is_letter(p[0]) && p[1] == ':' && is_sep(p[2])) return true;
    if (p.size() < 2 || !is_sep(p[0]) || !is_sep(p[1])) return false;
    // This prefix needs real backslashes, whereas a share may be written with either separator.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && p[3] == '\\' && p[0] == '\\' && p[1] == '\\') return true;
    std::string_view rest = p.substr(2);
    const std::size_t server_end = std::min(rest.find('\\'), rest.find('/'));
    if (server_end == 0 || server_end == std::string_view::npos) return false;
    rest.remove_prefix(server_end + 1);
    return !rest.empty() && !is_sep(rest.front());
}

void set_problem(vd::ipc::PathInfo& info, std::string_view kind, std::string text) {
    info.problem = std::move(text);
    info.problem_kind = std::string(kind);
}

// Trims twice because quotes can enclose blanks of their own: a pasted `" C:\Datos "` becomes
// C:\Datos.
std::string clean_path_text(std::string_view text) {
    text = platform::trim_white_space(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(platform::trim_white_space(text));
}

// Uses stat, which follows links, so a linked folder counts here although locate_windows_path
// would report it as a link.
bool folder_exists(const platform::DriveMap& drives, std::string_view path) {
    auto host = drives.to_host(path);
    struct stat st {};
    return host && ::stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Success leaves `problem` unset and `readable` true. start_security_scan refuses a custom path on
// `problem` alone, so every refusal has to set it.
vd::ipc::PathInfo check_scan_path(const platform::DriveMap& drives, std::string_view text) {
    vd::ipc::PathInfo info;
    info.path = clean_path_text(text);
    if (info.path.empty()) {
        set_problem(info, "not_absolute", std::string(text_empty));
        return info;
    }
    if (!is_absolute_windows(info.path)) {
        set_problem(info, "not_absolute", std::string(text_relative));
        return info;
    }
    detail::Located found;
    switch (const int err = detail::locate_windows_path(drives, info.path, found)) {
    case 0: break;
    case EACCES:
    case EPERM:
        // Being denied access is taken as a sign that something is there, unlike the "not_found"
        // cases below.
        info.exists = true;
        set_problem(info, "access_denied", std::string(text_no_access));
        return info;
    // Shares and device paths have no drive here: as on a machine where they are not connected.
    case EINVAL:
    case ENOENT:
    case ENOTDIR:
        set_problem(info, "not_found", std::string(text_missing));
        return info;
    // A link or mount on the way: the walk would not go through it.
    case ELOOP:
        info.exists = true;
        set_problem(info, "other", std::string(text_not_normal));
        return info;
    default:
        set_problem(info, "other", fmt::format(fmt::runtime(text_not_checked), vd::os_error_text(err)));
        return info;
    }
    info.exists = true;
    if (found.st.kind == platform::EntryKind::reparse) {
        set_problem(info, "other", std::string(text_not_normal));
        return info;
    }
    info.is_dir = found.st.kind == platform::EntryKind::folder;
    info.is_file = !info.is_dir;

    int err = 0;
    if (info.is_dir) {
        vd::unique_fd dir = std::move(found.root);
        // Only a drive root comes already open; any other folder is opened now from its parent and
        // the status taken earlier.
        if (!dir) err = platform::open_checked_subdir(found.parent.get(), found.name.c_str(), found.st, dir);
        if (err == 0) {
            platform::DirStream list(std::move(dir));
            if (!list.valid()) err = errno;
            else {
                // A null entry means either the end of the list or a failure, and only errno tells
                // them apart, so it is cleared first. An empty folder therefore counts as
                // readable.
                errno = 0;
                if (list.next() == nullptr && errno != 0) err = errno;
            }
        }
    } else {
        struct stat st {};
        // If this status call fails, the open below is still tried and supplies the error to
        // report.
        if (::fstatat(found.parent.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            // A FIFO or a device: reading it could block or never end.
            info.is_file = false;
            set_problem(info, "other", std::string(text_not_normal));
            return info;
        }
        // O_NONBLOCK keeps the open from waiting should the name have become a FIFO since the
        // status was taken, and O_NOFOLLOW makes it fail on a link.
        vd::unique_fd fd(::openat(found.parent.get(), found.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) err = errno;
    }
    if (err == 0) {
        info.readable = true;
    } else if (err == EACCES || err == EPERM) {
        set_problem(info, "access_denied", std::string(text_no_read));
    } else {
        set_problem(info, "other", fmt::format(fmt::runtime(text_unreadable), vd::os_error_text(err)));
    }
    return info;
}

std::vector<std::string> quick_scan_roots(const ScanSite& site) {
    static constexpr std::string_view profile_folders[] = {
        "Downloads", "Desktop", "AppData\\Local\\Temp",
        "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"};
    std::vector<std::string> candidates;
    if (site.users_folder) {
        if (auto users = site.drives.open_dir(*site.users_folder)) {
            platform::DirStream list(std::move(*users));
            while (const dirent* e = list.next()) {
                struct stat st {};
                // Flag 0 follows links, so a profile that is a link to a folder is accepted.
                if (::fstatat(list.fd(), e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
                const std::string lower = platform::lower_text(e->d_name);
                // These are compared in lower case, so any capitalisation on disk is skipped.
                if (lower == "default user" || lower == "all users" || lower == "default") continue;
                const std::string profile = platform::win_join(*site.users_folder, e->d_name);
                for (std::string_view rel : profile_folders) candidates.push_back(platform::win_join(profile, rel));
            }
        }
    }
    if (site.windows_folder) candidates.push_back(platform::win_join(*site.windows_folder, "Temp"));
    std::vector<std::string> roots;
    for (auto& c : candidates)
        if (folder_exists(site.drives, c)) roots.push_back(std::move(c));
    return roots;
}

std::vector<std::string> scan_roots(const ScanSite& site, vd::ipc::ScanKind kind, std::string_view custom_path) {
    switch (kind) {
    case vd::ipc::ScanKind::quick: return quick_scan_roots(site);
    case vd::ipc::ScanKind::full:
        // Without drive roots a full scan falls back to the users folder; with neither, the empty
        // list makes start_security_scan refuse with scan_nothing_to_scan.
        if (!site.drive_roots.empty()) return site.drive_roots;
        if (site.users_folder) return {*site.users_folder};
        return {};
    case vd::ipc::ScanKind::custom: return {std::string(custom_path)};
    }
    return {};
}

vd::ipc::PathInfo op_check_path(const ScanSite& site, std::string_view path) {
    return check_scan_path(site.drives, path);
}

}  // namespace vd::security
