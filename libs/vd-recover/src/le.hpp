#pragma once
// Little-endian fields of on-disk structures, read only inside the buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vd::recover::le {

// The caller has checked that pos + width <= bytes.size().
inline std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t pos) {
    return static_cast<std::uint16_t>(b[pos] | (b[pos + 1] << 8));
}
inline std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t pos) {
    return static_cast<std::uint32_t>(b[pos]) | (static_cast<std::uint32_t>(b[pos + 1]) << 8) |
           (static_cast<std::uint32_t>(b[pos + 2]) << 16) | (static_cast<std::uint32_t>(b[pos + 3]) << 24);
}
inline std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t pos) {
    return static_cast<std::uint64_t>(u32(b, pos)) | (static_cast<std::uint64_t>(u32(b, pos + 4)) << 32);
}

// Whether [pos, pos + width) lies inside a buffer of `size` bytes, without overflow.
inline bool fits(std::size_t size, std::size_t pos, std::size_t width) { return pos <= size && width <= size - pos; }

inline std::optional<std::uint16_t> u16_in(std::span<const std::uint8_t> b, std::size_t pos) {
    if (!fits(b.size(), pos, 2)) return std::nullopt;
    return u16(b, pos);
}
inline std::optional<std::uint32_t> u32_in(std::span<const std::uint8_t> b, std::size_t pos) {
    if (!fits(b.size(), pos, 4)) return std::nullopt;
    return u32(b, pos);
}
inline std::optional<std::uint64_t> u64_in(std::span<const std::uint8_t> b, std::size_t pos) {
    if (!fits(b.size(), pos, 8)) return std::nullopt;
    return u64(b, pos);
}

}  // namespace vd::recover::le
