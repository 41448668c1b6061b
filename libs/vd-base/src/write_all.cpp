/*
 * Loops over write(2), advancing past the bytes each call accepted until none remain.
 */
#include "vd/base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace vd {

int write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Zero progress leaves size unchanged, so retrying here could loop without end.
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace vd
