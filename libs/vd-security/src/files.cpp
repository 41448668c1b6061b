/*
 * Reads, replaces and renames files by name inside a folder the caller holds open as a descriptor.
 * Reading is bounded and reports plain errno values; replacing and renaming turn errno into a
 * file_io error. The write loop also serves the history code, which looks at errno after a
 * failure.
 */
#include "files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "vd/base/replace_file.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/base/os_error.hpp"
#include "vd/base/write_all.hpp"
#include "vd/security/errors.hpp"

namespace vd::security::files {

namespace {

vd::Unexpected<vd::Error> io_fail(int err) {
    return security_fail(Fault::file_io, vd::os_error_text(err));
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    const int err = vd::write_all(fd, bytes);
    if (err != 0) errno = err;
    return err == 0;
}

ReadOutcome read_file(int dir, const std::string& name, std::size_t limit) {
    ReadOutcome out;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
    // refuses it.
    vd::unique_fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        out.err = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out.err = errno;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.err = EINVAL;
        return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        out.err = EFBIG;
        return out;
    }
    out.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // The size may change under us: read until the end, never past the limit.
    for (;;) {
        // A full buffer may mean more data, so it grows for another read. A 100-byte file with
        // limit 1000 grows the buffer to 1000, reads 0 and is cut back to 100.
        if (got == out.bytes.size()) {
            if (out.bytes.size() >= limit) break;
            out.bytes.resize(std::min(limit, out.bytes.size() + 4096));
        }
        const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.err = errno;
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.bytes.resize(got);
    // At exactly the limit the loop stops without having seen the end, so one more byte tells
    // whether the file fits.
    if (got >= limit) {
        char probe;
        if (::read(fd.get(), &probe, 1) > 0) {
            out.err = EFBIG;
            out.bytes.clear();
        }
    }
    return out;
}

vd::Status replace_file(int dir, const std::string& name, std::string_view bytes) {
    if (const int err = vd::replace_file(dir, name, bytes, 0600, vd::Replace::yes); err != 0) return io_fail(err);
    return vd::ok();
}

vd::Result<std::string> move_aside(int dir, const std::string& name, std::string_view suffix) {
    std::string target = name + std::string(suffix);
    for (int i = 1; i <= 1000; ++i) {
        // The test and the rename are one step. For x and ".old" the names tried are x.old,
        // x.old.1 and on to x.old.999.
        if (::renameat2(dir, name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(dir);
            return target;
        }
        if (errno != EEXIST) return io_fail(errno);
        target = name + std::string(suffix) + "." + std::to_string(i);
    }
    return io_fail(EEXIST);
}

}  // namespace vd::security::files
