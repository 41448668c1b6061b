#include "vd/base/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "vd/base/unique_fd.hpp"
#include "vd/base/write_all.hpp"

namespace vd {
namespace {

// Unique per process and save; the random part keeps two processes apart.
std::string temp_name(const std::string& name) {
    static std::atomic<unsigned long long> counter{0};
    static const unsigned long long seed = std::random_device{}() ^ (static_cast<unsigned long long>(::getpid()) << 32);
    return fmt::format(".{}.{:x}-{:x}.tmp", name, seed, counter.fetch_add(1));
}

int fill(int fd, std::string_view bytes, mode_t mode) noexcept {
    if (::fchmod(fd, mode) != 0) return errno;  // the umask must not widen or narrow it
    if (const int err = write_all(fd, bytes); err != 0) return err;
    if (::fsync(fd) != 0) return errno;
    return 0;
}

// Gives the unnamed file `fd` the name `target` in `dir`; EEXIST when it is taken.
int link_unnamed(int fd, int dir, const std::string& target) noexcept {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    return 0;
}

int put_in_place(int dir, const std::string& temp, const std::string& name, Replace replace) noexcept {
    if (replace == Replace::yes) return ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
    // Fails when the name is taken, so an existing file is never replaced;
    // link() serves file systems without the no-replace rename.
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) return errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return 0;
}

void sync_folder(int dir) noexcept {
    unique_fd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());  // best effort: the file itself is on disk
}

}  // namespace

int replace_file(int dir, const std::string& name, std::string_view bytes, mode_t mode, Replace replace) noexcept {
    try {
        const auto slash = name.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
        const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        unique_fd at(::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at) return errno;

        unique_fd fd(::openat(at.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        const bool unnamed = static_cast<bool>(fd);
        if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        const std::string temp = temp_name(leaf);
        if (!unnamed) {
            fd.reset(::openat(at.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd) return errno;
        }
        bool temp_named = !unnamed;
        auto give_up = [&](int err) {
            fd.reset();
            if (temp_named) ::unlinkat(at.get(), temp.c_str(), 0);
            return err;
        };
        if (const int err = fill(fd.get(), bytes, mode); err != 0) return give_up(err);
        if (unnamed) {
            if (replace == Replace::no) {
                // The unnamed file takes the name itself: nothing else is ever named.
                if (const int err = link_unnamed(fd.get(), at.get(), leaf); err != 0) return err;
                sync_folder(at.get());
                return 0;
            }
            if (const int err = link_unnamed(fd.get(), at.get(), temp); err != 0) return err;
            temp_named = true;
        }
        if (::close(fd.release()) != 0) return give_up(errno);
        if (const int err = put_in_place(at.get(), temp, leaf, replace); err != 0) return give_up(err);
        sync_folder(at.get());
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace vd
