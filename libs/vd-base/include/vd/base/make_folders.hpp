#pragma once
// Making a folder and its missing parents with a mode of our choosing.

#include <sys/types.h>

#include <filesystem>

#include "vd/base/result.hpp"

namespace vd {

// Creates `dir` and its missing parents. What is created here gets exactly
// `mode` whatever the umask (a root service must not keep its files where
// users can write); folders that exist keep theirs. 0, or the errno of the
// step that failed (ENOTDIR when something else stands where `dir` should
// be), with the folder it failed on in `failed_at` when given.
int make_folders_errno(const std::filesystem::path& dir, mode_t mode = 0755,
                       std::filesystem::path* failed_at = nullptr);

// The same as a Status: error `io` "{folder}: {reason}".
Status make_folders(const std::filesystem::path& dir, mode_t mode = 0755);

}  // namespace vd
