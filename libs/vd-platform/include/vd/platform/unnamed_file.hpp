#pragma once
// Files that get their name only once they are complete, so a crash while
// writing leaves nothing behind: O_TMPFILE, then linkat through the
// descriptor's /proc entry. Every file system the service writes to on this
// host has it except a few (FUSE, vfat); there the caller writes a named
// file of its own instead.

#include <sys/stat.h>
#include <sys/types.h>

#include "vd/base/unique_fd.hpp"

namespace vd::platform {

// An unnamed file in the folder `dir`, open for writing, with `mode`.
// Returns 0, EOPNOTSUPP when the file system cannot make one (the caller
// falls back to a named file), or another errno.
int open_unnamed(int dir, mode_t mode, unique_fd& out) noexcept;

// Gives the unnamed file open as `fd` the name `to` in `dir`, never
// replacing what is there: 0 or errno (EEXIST when the name is taken).
int link_unnamed(int fd, int dir, const char* to) noexcept;

// Whether `name` in `dir` is still the file described by `opened` (same
// device and inode), links not followed.
bool name_is(int dir, const char* name, const struct stat& opened) noexcept;

}  // namespace vd::platform
