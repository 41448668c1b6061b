/*
 * Creates files that have no name until they are linked: open_unnamed makes an O_TMPFILE inode in
 * a directory, link_unnamed gives it a name, and name_is tells whether a name leads to an inode
 * examined earlier.
 */
#include "vd/platform/unnamed_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vd::platform {

int open_unnamed(int dir, mode_t mode, unique_fd& out) noexcept {
    out.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (out) return 0;
    // Kernels and file systems without it answer in one of three ways.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return EOPNOTSUPP;
    return errno;
}

int link_unnamed(int fd, int dir, const char* to) noexcept {
    char proc[32];
    // linkat follows this /proc link to the open inode; AT_EMPTY_PATH would need an extra
    // capability instead.
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, dir, to, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

bool name_is(int dir, const char* name, const struct stat& opened) noexcept {
    struct stat now {};
    return ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
           now.st_ino == opened.st_ino;
}

}  // namespace vd::platform
