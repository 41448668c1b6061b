#pragma once
// Little-endian fields of on-disk structures, read only inside the buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// An unsigned little-endian number of `width` bytes (1 to 8) at pos; the
// caller has checked that they lie inside. Runlists hold one or two per run,
// so whole words are loaded where the buffer allows it.
inline std::uint64_t uint_n(std::span<const std::uint8_t> b, std::size_t pos, std::size_t width) {
    if (b.size() - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, b.data() + pos, 8);
        return width == 8 ? word : word & ((std::uint64_t{1} << (8 * width)) - 1);
    }
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < width; ++k) v |= std::uint64_t{b[pos + k]} << (8 * k);
    return v;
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
