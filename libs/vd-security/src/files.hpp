#pragma once
// File work relative to the checked security folder: nothing here follows a
// link, and every replacement is vd::replace_file's: never half written, no
// temporary file shared or left behind.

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

// Replaces `name` with `bytes` (mode 0600) through vd::replace_file. Error
// `io_error` with the system's text.
vd::Status replace_file(int dir, const std::string& name, std::string_view bytes);

// Renames `name` to `name` + suffix, or suffix + ".1", ".2", … (never
// replacing a file). Gives the new name.
vd::Result<std::string> move_aside(int dir, const std::string& name, std::string_view suffix);

// write(2) until everything is written or it fails; errno is kept.
bool write_all(int fd, std::string_view bytes);

}  // namespace vd::security::files
