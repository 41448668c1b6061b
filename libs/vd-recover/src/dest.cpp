/*
 * Decides whether recovered data may go into a folder, and creates files and folders there without
 * replacing anything. check_destination comes first and returns the display path together with an
 * open descriptor of the folder. The creating functions work relative to such a descriptor, so a
 * path that changes later does not redirect them, while the display text is carried along just for
 * the result. Names are cleaned first and then tried with rising numbers until the system accepts
 * one; the creating call itself is the test for a free name.
 */
#include "vd/recover/dest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>

#include "vd/base/os_error.hpp"
#include "vd/base/text_case.hpp"
#include "vd/base/utf8.hpp"
#include "vd/platform/unnamed_file.hpp"

namespace vd::recover {
namespace {

// Written without a drive, as the check puts the destination's own letter in front: the rule holds
// on every drive, not just the one Windows runs from.
constexpr std::array<std::string_view, 8> system_folders = {
    "boot", "windows", "recovery", "programdata", "$recycle.bin", "program files", "program files (x86)",
    "system volume information",
};

RecoverError refused(std::string text) { return RecoverError::bad_destination(std::move(text)); }

// The entry of `dir` named `name`, or the one that matches it without regard
// to case when there is no exact match; none when nothing matches.
std::optional<std::string> find_entry(int dir, std::string_view name) {
    struct stat st;
    const std::string exact(name);
    // The exact spelling wins, which matters on a file system that can hold both "Fotos" and
    // "fotos". A link is reported as itself.
    if (::fstatat(dir, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
    // closedir closes the descriptor it was given, so `dir` itself must not be handed over.
    // Opening "." also gives a read position of its own, which a duplicate would share.
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        ::close(copy);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(stream)) {
        if (vd::same_windows_name(entry->d_name, name)) {
            // Copied into a string, because the entry is gone once the stream is closed.
            found = entry->d_name;
            break;
        }
    }
    ::closedir(stream);
    return found;
}

// Control characters and the characters that Windows does not allow in file names.
bool is_forbidden(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '<': case '>': case ':': case '/': case '\\': case '|': case '?': case '*': case '"': return true;
        default: return false;
    }
}

// Lengths are counted in characters, not bytes: "ñ" is one, though it takes two bytes in UTF-8.
std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) i += vd::decode_utf8(text, i).length;
    return n;
}

// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // Moves by whole characters, so the cut does not split a UTF-8 sequence. A text shorter than
    // `n` comes back complete.
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) i += vd::decode_utf8(text, i).length;
    return text.substr(0, i);
}

// Windows reserves these names with an extension too, so the part before the first dot decides:
// "con.txt" and "COM1.log" match, "console" does not.
bool is_reserved_device(std::string_view name) {
    std::string head(name.substr(0, name.find('.')));
    for (char& c : head) c = platform::ascii_upper(c);
    if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
    return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '0' &&
           head[3] <= '9';
}

std::string join_display(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // A drive root already ends in a backslash: "D:\" and "a" give "D:\a".
    if (!path.empty() && path.back() != '\\') path += '\\';
    path.append(name);
    return path;
}

// One device, however it is reached: a block device by its device number,
// an image file by its inode.
bool same_device_file(const struct stat& a, const struct stat& b) {
    // If one is a block device and the other is not, they differ. The device number is compared
    // because two nodes for one disk can have different inodes.
    if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode)) return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<struct stat> stat_device(const std::string* path) {
    struct stat st;
    // stat follows links, so different link names for one device lead to the same numbers. A
    // letter with no device gives none.
    if (path == nullptr || ::stat(path->c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Whether the folder lies on the volume that was scanned. Letters are only
// names: a folder of the scanned volume mapped again under another letter is
// still on it, so the devices behind both letters are compared, and a block
// device is also compared with the file system the folder itself is on.
bool on_scanned_volume(const platform::DeviceMap& devices, char scanned, char dest_letter, int dest_dir) {
    // Just the scanned letter is raised here, so `dest_letter` has to arrive in upper case.
    if (platform::ascii_upper(scanned) == dest_letter) return true;
    const auto source = stat_device(devices.volume(scanned));
    if (!source) return false;
    if (const auto dest = stat_device(devices.volume(dest_letter)); dest && same_device_file(*source, *dest)) return true;
    struct stat folder;
    // For a file on a mounted disk, st_dev is the number that the disk's own node has as st_rdev.
    // Equal values mean the folder is on the scanned device, whatever letter led to it.
    return S_ISBLK(source->st_mode) && ::fstat(dest_dir, &folder) == 0 && folder.st_dev == source->st_rdev;
}

}  // namespace

// The checks run from path to folder to place, and the write test comes last because it changes
// the disk: a folder on the scanned volume has been refused by then, unless `allow_same_drive`
// permits it. Every refusal carries a text for the user.
RecoverResult<Destination> check_destination(const platform::DriveMap& drives, const platform::DeviceMap& devices,
                                            std::string_view destination, std::optional<char> scanned_letter,
                                            bool allow_same_drive) {
    auto parsed = platform::parse_win_path(destination);
    if (destination.empty() || !parsed) return vd::fail(refused("elige una carpeta de destino con ruta completa"));
    const std::string canonical = format_win_path(*parsed);

    // The folder itself, its last component not followed.
    vd::unique_fd dir;
    // A drive root has no last component to inspect, so it is opened directly.
    if (parsed->components.empty()) {
        auto root = drives.open_root(parsed->drive);
        if (!root) return vd::fail(refused("la carpeta de destino no existe"));
        dir = std::move(*root);
    } else {
        platform::WinPath parent = *parsed;
        parent.components.pop_back();
        auto parent_dir = drives.open_dir(format_win_path(parent));
        if (!parent_dir) return vd::fail(refused("la carpeta de destino no existe"));
        // Gives the spelling on disk, which may differ in case from what the user typed.
        const auto name = find_entry(parent_dir->get(), parsed->components.back());
        if (!name) return vd::fail(refused("la carpeta de destino no existe"));
        struct stat st;
        if (::fstatat(parent_dir->get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return vd::fail(refused("la carpeta de destino no existe"));
        // The status is that of the entry itself, so a link to a folder is refused as well.
        if (!S_ISDIR(st.st_mode)) return vd::fail(refused("el destino debe ser una carpeta normal"));
        // O_NOFOLLOW repeats the link test at the moment of opening, in case the entry was
        // replaced after the status was read.
        dir = vd::unique_fd{::openat(parent_dir->get(), name->c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!dir) {
            // Saved at once, since later calls may change errno.
            const int err = errno;
            if (err == ELOOP || err == ENOTDIR) return vd::fail(refused("el destino debe ser una carpeta normal"));
            return vd::fail(refused(vd::os_error_text(err)));
        }
    }

    // Only the first component names a system folder, compared as Windows
    // compares names ("WINDOWS." is the Windows folder too).
    const auto rule_path = platform::CanonicalPath::parse(destination);
    if (!rule_path) return vd::fail(refused("elige una carpeta de destino con ruta completa"));
    for (std::string_view folder : system_folders) {
        const auto system = platform::CanonicalPath::parse(fmt::format("{}:\\{}", parsed->drive, folder));
        if (system && rule_path->is_within(*system))
            return vd::fail(refused("no se puede guardar dentro de carpetas del sistema"));
    }

    // Skipped when no letter was scanned or when the caller allows the same drive.
    if (scanned_letter && !allow_same_drive && on_scanned_volume(devices, *scanned_letter, parsed->drive, dir.get()))
        return vd::fail(refused(fmt::format("la unidad {}: es el origen: guardar ahí puede sobrescribir lo que "
                                            "quieres recuperar. Elige otra unidad (o un USB)",
                                            platform::ascii_upper(*scanned_letter))));

    // The process number keeps two running instances from using the same name.
    const std::string probe = fmt::format(".veldrin-prueba-{}", ::getpid());
    vd::unique_fd probe_fd{
        ::openat(dir.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    // Creating the file is the whole test, as it also reveals read-only mounts that permission
    // bits do not show.
    if (!probe_fd) return vd::fail(refused(fmt::format("no se puede escribir en esa carpeta: {}", vd::os_error_text(errno))));
    probe_fd.reset();
    ::unlinkat(dir.get(), probe.c_str(), 0);

    // "D:\Fotos" is returned as "\\?\D:\Fotos". The descriptor goes with it, so later files land
    // in the very folder that was checked.
    return Destination{"\\\\?\\" + canonical, std::move(dir)};
}

// Turns any text into one usable file name and does not return an empty one. The order matters:
// trimming can uncover a reserved name, and shortening comes last.
std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const char32_t c = vd::next_code_point(name, i);
        if (is_forbidden(c)) out += '_';
        else vd::append_utf8(out, c);
    }
    // Windows drops dots and spaces at the end of a name, so they are removed here, and at the
    // front too. A name made of nothing else becomes "archivo".
    const auto first = out.find_first_not_of(". ");
    if (first == std::string::npos) return "archivo";
    out = out.substr(first, out.find_last_not_of(". ") - first + 1);
    // "NUL.txt" becomes "_NUL.txt", which is no longer a device.
    if (is_reserved_device(out)) out.insert(out.begin(), '_');
    if (count_code_points(out) >= 151) {
        const auto dot = out.rfind('.');
        const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(out).substr(dot);
        // Keeps a short extension, at most 12 bytes with its dot, so the file type survives: 200
        // letters plus ".jpeg" become 140 letters plus ".jpeg". Anything longer is treated as part
        // of the name.
        if (dot != std::string::npos && ext.size() <= 12) {
            out = std::string(first_chars(std::string_view(out).substr(0, dot), 140)) + std::string(ext);
        } else {
            out = std::string(first_chars(out, 140));
        }
    }
    return out;
}

namespace {

// The first free name of the sanitized name's variants: `take` makes the file
// under a candidate and answers 0, EEXIST for a name in use, or the errno
// that ends the search.
template <class Take>
RecoverResult<CreatedFile> first_free_name(std::string_view folder_text, std::string_view name, Take take) {
    // Numbers are added to the cleaned name, which is not cleaned again.
    const std::string n = sanitize_file_name(name);
    const auto dot = n.rfind('.');
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? n.substr(0, dot) : n;
    const std::string ext = split ? n.substr(dot) : std::string();
    for (std::uint32_t k = 0; k <= max_name_variants; ++k) {
        // The number goes before the extension: "foto.jpg", then "foto (1).jpg", "foto (2).jpg".
        std::string candidate = k == 0 ? n : fmt::format("{} ({}){}", stem, k, ext);
        vd::unique_fd fd;
        const int err = take(candidate, fd);
        if (err == 0) {
            std::string path = join_display(folder_text, candidate);
            return CreatedFile{std::move(fd), std::move(candidate), std::move(path)};
        }
        // Another number would not cure a full disk or a missing permission, so just a name in use
        // leads to the next try.
        if (err != EEXIST) return vd::fail(RecoverError::io(err));
    }
    return vd::fail(refused("demasiados archivos con el mismo nombre"));
}

}  // namespace

RecoverResult<CreatedFile> unique_file_path(int dir, std::string_view folder_text, std::string_view name) {
    return first_free_name(folder_text, name, [dir](const std::string& candidate, vd::unique_fd& fd) {
        // O_EXCL makes the check and the creation one step, so a file that appears at the same
        // moment is not overwritten. It also refuses an existing link.
        fd.reset(::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        return fd ? 0 : errno;
    });
}

// Gives a name to a file that is already open but has none. `unnamed` is emptied on success only;
// after a failure the caller still owns it and can try elsewhere.
RecoverResult<CreatedFile> name_unnamed_file(int dir, std::string_view folder_text, std::string_view name,
                                             vd::unique_fd& unnamed) {
    auto named = first_free_name(folder_text, name, [&](const std::string& candidate, vd::unique_fd&) {
        return platform::link_unnamed(unnamed.get(), dir, candidate.c_str());
    });
    // The callback leaves its own descriptor empty, so the result gets the open file here.
    if (named) named->fd = std::move(unnamed);
    return named;
}

// Removes just the name; the descriptor in `file` stays open until its owner closes it. The result
// is ignored, as this is cleanup that must not throw.
void discard_created_file(int dir, const CreatedFile& file) noexcept { ::unlinkat(dir, file.name.c_str(), 0); }

RecoverResult<CreatedFolder> unique_folder_path(int parent, std::string_view parent_text, std::string_view name) {
    const std::string n = sanitize_file_name(name);
    for (std::uint32_t k = 0; k <= max_name_variants; ++k) {
        // The number goes at the very end, because a dot in a folder name starts no extension:
        // "v1.2" becomes "v1.2 (1)".
        std::string candidate = k == 0 ? n : fmt::format("{} ({})", n, k);
        if (::mkdirat(parent, candidate.c_str(), 0755) == 0) {
            // mkdirat returns no descriptor, so the new folder is opened by name, and a link put
            // in its place is refused.
            vd::unique_fd fd{::openat(parent, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (!fd) return vd::fail(RecoverError::io(errno));
            std::string path = join_display(parent_text, candidate);
            return CreatedFolder{std::move(fd), std::move(candidate), std::move(path)};
        }
        if (errno != EEXIST) return vd::fail(RecoverError::io(errno));
    }
    return vd::fail(refused("demasiadas carpetas con el mismo nombre"));
}

}  // namespace vd::recover
