#pragma once
// One Windows path of the installation reached descriptor-relatively from its
// drive root, the way the scan walk reaches it: every folder on the way is
// opened with O_NOFOLLOW and must be on the drive root's file system, and a
// component without an exact match is looked up without regard to case.

#include <string>
#include <string_view>

#include "vd/base/unique_fd.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/walk.hpp"

namespace vd::security::detail {

struct Located {
    vd::unique_fd root;     // the drive root itself, when the path names it
    vd::unique_fd parent;   // otherwise the folder that holds the entry
    std::string name;       // the entry's host name inside `parent`
    platform::EntryStat st; // the entry, links not followed (a drive root is a folder)
    // The entry as a walk would have seen it (for a drive root: the drive and
    // its identity only), so an action can reopen exactly this file later.
    platform::SeenEntry seen;
};

// The folder `out` names, as the chain of folders a walk below it starts
// from: `out.seen`'s folders followed by the folder itself (a drive root: none).
std::vector<platform::SeenStep> folder_chain(const Located& out);

// 0, or errno: EINVAL (not a drive path), ENOENT (drive not mapped, or a
// component missing), ENOTDIR (a file on the way), ELOOP (a link or a mount
// point on the way), or what the system said.
int locate_windows_path(const platform::DriveMap& drives, std::string_view path, Located& out);

}  // namespace vd::security::detail
