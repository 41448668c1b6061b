/*
 * Reads small files under strict conditions and creates folders, reporting failures as errno
 * values. The read opens first and then checks the open descriptor, so the type, owner, mode and
 * content all belong to the same file even if the name is changed meanwhile.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "vd/base/unique_fd.hpp"
#include "vd/base/make_folders.hpp"

namespace vd::server::files {

FileResult<std::string> read_regular(const std::filesystem::path& path, std::size_t limit, FileFacts* facts) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; such a file is then
    // turned away by the type check.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return vd::fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return vd::fail(errno);
    if (!S_ISREG(st.st_mode)) return vd::fail(EINVAL);
    // Filled before the size check, so the facts are set even when the result is EFBIG.
    if (facts) *facts = FileFacts{st.st_uid, st.st_mode};
    if (static_cast<std::uint64_t>(st.st_size) > limit) return vd::fail(EFBIG);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return vd::fail(errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) return vd::fail(EFBIG);  // grew while read
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

FileResult<void> make_folder(const std::filesystem::path& folder) {
    if (const int err = vd::make_folders_errno(folder); err != 0) return vd::fail(err);
    return {};
}

}  // namespace vd::server::files
