#pragma once
// Writing a whole buffer to a descriptor, through short writes and signals.

#include <cstddef>
#include <string_view>

namespace vd {

// 0 once every byte is written, else the errno of the failed write (EIO for
// a write that accepted nothing).
int write_all(int fd, const void* data, std::size_t size) noexcept;
inline int write_all(int fd, std::string_view bytes) noexcept { return write_all(fd, bytes.data(), bytes.size()); }

}  // namespace vd
