#pragma once
// File work relative to the checked security folder: nothing here follows a
// link, and every replacement goes through a new sibling ".tmp" file.

#include <cstddef>
#include <string>
#include <string_view>

#include "vd/base/result.hpp"

namespace vd::security::files {

struct ReadOutcome {
    int err = 0;  // 0 read; ENOENT missing; EFBIG over the limit; other errno
    std::string bytes;
};

// The whole file `name` in the folder `dir`, when it is a regular file of at
// most `limit` bytes.
ReadOutcome read_file(int dir, const std::string& name, std::size_t limit);

// Writes `bytes` to `name`.tmp (created new, mode 0600, fsync) and renames it
// onto `name`. A stale `name`.tmp of an interrupted run is removed first;
// after a failed rename the .tmp file stays. Error `io_error` with the
// system's text.
vd::Status replace_file(int dir, const std::string& name, std::string_view bytes);

// Renames `name` to `name` + suffix, or suffix + ".1", ".2", … (never
// replacing a file). Gives the new name.
vd::Result<std::string> move_aside(int dir, const std::string& name, std::string_view suffix);

// write(2) until everything is written or it fails; errno is kept.
bool write_all(int fd, std::string_view bytes);

}  // namespace vd::security::files
