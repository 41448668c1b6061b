/*
 * Opens the "security" folder under the data directory and "quarantine" inside it, creating what
 * is missing, and hands back both as descriptors with their paths. Each goes through the same
 * routine, which accepts a folder only if it has the expected owner and gives no permissions to
 * group or others. The first failure ends the work with a folder_unavailable error whose text
 * names the folder concerned.
 */
#include "vd/security/folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vd/base/make_folders.hpp"
#include "vd/base/os_error.hpp"
#include "vd/security/errors.hpp"

namespace vd::security {

namespace {

std::string owner_text(uid_t uid) { return uid == 0 ? std::string("root") : fmt::format("el usuario {}", uid); }

// Creates `name` in `parent` when missing (0700, whatever the umask) and opens
// it without following a link; then checks what was opened.
vd::Result<vd::unique_fd> open_private_folder(int parent, const std::string& name, const std::string& shown,
                                              uid_t owner) {
    // Remembers who made the folder: the mode is set only on a new one, while an existing folder
    // with a wider mode is refused further down and left unchanged.
    bool created = false;
    if (::mkdirat(parent, name.c_str(), 0700) == 0)
        created = true;
    else if (errno != EEXIST)
        return security_fail(Fault::folder_unavailable,
                             fmt::format("{}: {}", shown, vd::os_error_text(errno)));
    vd::unique_fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        // With these open flags a link or a plain file in the folder's place fails with one of
        // these two codes, so both get the clearer message.
        if (err == ELOOP || err == ENOTDIR)
            return security_fail(Fault::folder_unavailable,
                                 fmt::format("{} no es una carpeta (es un enlace o un archivo)", shown));
        return security_fail(Fault::folder_unavailable, fmt::format("{}: {}", shown, vd::os_error_text(err)));
    }
    // The umask can take bits away from the mode given to mkdirat, so it is set again on the open
    // descriptor.
    if (created && ::fchmod(fd.get(), 0700) != 0)
        return security_fail(Fault::folder_unavailable,
                             fmt::format("{}: {}", shown, vd::os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return security_fail(Fault::folder_unavailable, fmt::format("{}: {}", shown, vd::os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
        return security_fail(Fault::folder_unavailable, fmt::format("{} no es una carpeta", shown));
    // This also applies to a folder just created: it belongs to the process's effective user, so
    // running as a user other than `owner` fails here.
    if (st.st_uid != owner)
        return security_fail(Fault::folder_unavailable,
                             fmt::format("{}: su dueño es {}, no {}", shown, owner_text(st.st_uid), owner_text(owner)));
    // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0 and passes.
    if ((st.st_mode & 077) != 0)
        return security_fail(Fault::folder_unavailable,
                             fmt::format("{} está abierta a otros usuarios (permisos {:04o}; se esperan 0700)", shown,
                                         static_cast<unsigned>(st.st_mode & 07777)));
    return fd;
}

}  // namespace

vd::Result<std::unique_ptr<SecurityFolder>> open_security_folder(const std::string& data_dir, uid_t owner) {
    if (auto made = vd::make_folders(data_dir); !made)
        return security_fail(Fault::folder_unavailable, made.error().message);
    // The data directory is configuration and may be reached through links.
    vd::unique_fd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data)
        return security_fail(Fault::folder_unavailable,
                             fmt::format("{}: {}", data_dir, vd::os_error_text(errno)));

    auto folder = std::make_unique<SecurityFolder>();
    folder->path = (std::filesystem::path(data_dir) / "security").string();
    folder->quarantine_path = (std::filesystem::path(folder->path) / "quarantine").string();
    folder->fd = VD_TRY(open_private_folder(data.get(), "security", folder->path, owner));
    // Opened relative to the descriptor just checked, not by path, so renaming or swapping the
    // parent meanwhile cannot lead elsewhere.
    folder->quarantine_fd = VD_TRY(open_private_folder(folder->fd.get(), "quarantine", folder->quarantine_path, owner));
    return folder;
}

}  // namespace vd::security
