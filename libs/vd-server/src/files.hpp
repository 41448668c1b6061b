#pragma once
// The few file operations of the server connection: bounded reads that never
// follow a link, and replacement through a sibling temporary file.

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

enum class Replace : bool { no, yes };

// Writes `bytes` to `temp` (created with O_EXCL|O_NOFOLLOW, a stale one from an
// earlier failure removed first), flushes it to disk, then moves it to
// `target`: over an existing file only with Replace::yes, otherwise EEXIST.
// The folder is flushed too so the new name survives a power cut; the
// temporary file is removed when any step fails.
FileResult<void> write_through_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                                    std::string_view bytes, mode_t mode, Replace replace);

// Creates the folder and its missing parents.
FileResult<void> make_folder(const std::filesystem::path& folder);

}  // namespace vd::server::files
