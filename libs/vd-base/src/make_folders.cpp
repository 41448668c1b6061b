#include "vd/base/make_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "vd/base/unique_fd.hpp"

namespace vd {

namespace fs = std::filesystem;

int make_folders_errno(const fs::path& dir, mode_t mode, fs::path* failed_at) {
    auto failed = [&](const fs::path& at, int err) {
        if (failed_at) *failed_at = at;
        return err;
    };
    if (dir.empty()) return failed(dir, ENOENT);
    // Walk down from the first missing folder so that only what we create
    // gets our mode; existing folders keep theirs.
    std::vector<fs::path> missing;
    fs::path cursor = dir;
    std::error_code ec;
    while (!cursor.empty() && !fs::exists(cursor, ec)) {
        missing.push_back(cursor);
        fs::path parent = cursor.parent_path();
        if (parent == cursor) break;
        cursor = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return failed(*it, errno);
        // mkdir honours the umask; set the mode exactly, on the folder itself
        // and never through a link that might have been put in its place.
        unique_fd folder(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || ::fchmod(folder.get(), mode) != 0) return failed(*it, errno);
    }
    if (!fs::is_directory(dir, ec)) return failed(dir, ENOTDIR);
    return 0;
}

Status make_folders(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return fail(ErrorCode::io, "la ruta de la carpeta está vacía");
    fs::path at;
    const int err = make_folders_errno(dir, mode, &at);
    if (err == ENOTDIR && at == dir) return fail(ErrorCode::io, fmt::format("{}: no es una carpeta", dir.string()));
    if (err != 0) return fail(ErrorCode::io, fmt::format("{}: {}", at.string(), std::strerror(err)));
    return ok();
}

}  // namespace vd
