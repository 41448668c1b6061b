#pragma once
// A source over bytes held in a memfd, read through the same descriptor path
// as an image file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vd/recover/dev.hpp"

namespace vd::recover::test {

inline SharedSource memory_source(const std::vector<std::uint8_t>& bytes, std::uint64_t length = 0) {
    vd::unique_fd fd{::memfd_create("vd-recover-test", MFD_CLOEXEC)};
    if (!fd) return nullptr;
    if (!bytes.empty() && ::pwrite(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return nullptr;
    if (length > bytes.size() && ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return nullptr;
    auto source = source_from_fd(std::move(fd), "memoria");
    return source ? *source : nullptr;
}

}  // namespace vd::recover::test
