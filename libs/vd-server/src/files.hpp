#pragma once
// The few file operations of the server connection: bounded reads that never
// follow a link, and the data folder (files are written with vd::replace_file).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vd/base/result.hpp"

namespace vd::server::files {

// Errors are errno values; callers turn them into their own texts.
template <class T>
using FileResult = vd::Result<T, int>;

struct FileFacts {
    uid_t owner = 0;
    mode_t mode = 0;
};

// The whole regular file at `path`, at most `limit` bytes (EFBIG beyond);
// a symbolic link is refused (ELOOP), anything but a regular file EINVAL.
FileResult<std::string> read_regular(const std::filesystem::path& path, std::size_t limit,
                                     FileFacts* facts = nullptr);

// Creates the folder and its missing parents (vd::make_folders_errno).
FileResult<void> make_folder(const std::filesystem::path& folder);

}  // namespace vd::server::files
