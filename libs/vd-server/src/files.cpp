#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "vd/base/unique_fd.hpp"
#include "vd/base/write_all.hpp"

namespace vd::server::files {

namespace {

FileResult<void> write_all(int fd, std::string_view bytes) {
    if (const int err = vd::write_all(fd, bytes); err != 0) return vd::fail(err);
    return {};
}

void sync_folder(const std::filesystem::path& folder) {
    unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());  // best effort: the file itself is already on disk
}

}  // namespace

FileResult<std::string> read_regular(const std::filesystem::path& path, std::size_t limit, FileFacts* facts) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return vd::fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return vd::fail(errno);
    if (!S_ISREG(st.st_mode)) return vd::fail(EINVAL);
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

FileResult<void> write_through_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                                    std::string_view bytes, mode_t mode, Replace replace) {
    // A temporary file left by a crash would block O_EXCL forever; unlink only
    // removes the name, it never follows a link.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return vd::fail(errno);
    unique_fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return vd::fail(errno);
    auto give_up = [&](int err) -> FileResult<void> {
        fd.reset();
        ::unlink(temp.c_str());
        return vd::fail(err);
    };
    if (::fchmod(fd.get(), mode) != 0) return give_up(errno);  // the umask must not widen or narrow it
    if (auto w = write_all(fd.get(), bytes); !w) return give_up(w.error());
    if (::fsync(fd.get()) != 0) return give_up(errno);
    if (::close(fd.release()) != 0) return give_up(errno);
    if (replace == Replace::yes) {
        if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);
    } else {
        // Both fail when the target exists, so an existing file is never
        // replaced; link() serves file systems without the no-replace rename.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) return give_up(errno);
            if (::link(temp.c_str(), target.c_str()) != 0) return give_up(errno);
            ::unlink(temp.c_str());
        }
    }
    sync_folder(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
    return {};
}

FileResult<void> make_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return vd::fail(ec.value());
    return {};
}

}  // namespace vd::server::files
