#pragma once
// What the recovery benchmarks share to make their NTFS images: the image
// opened as a recovery source, and a free stretch of clusters found through
// the volume bitmap to write generated records into.

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vd/base/unique_fd.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/ntfs.hpp"

namespace vd::bench {

inline recover::SharedSource open_image_source(const std::filesystem::path& path) {
    vd::unique_fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return nullptr;
    auto s = recover::source_from_fd(std::move(fd), path.string());
    return s ? *s : nullptr;
}

// `clusters` free clusters in a row after `from`.
inline std::optional<std::uint64_t> free_stretch(const recover::NtfsVolume& v, std::uint64_t from,
                                                 std::uint64_t clusters) {
    if (!v.bitmap) return std::nullopt;
    auto used = [&](std::uint64_t c) { return ((*v.bitmap)[c / 8] >> (c % 8)) & 1; };
    std::uint64_t run = 0;
    for (std::uint64_t c = from; c < v.cluster_count; ++c) {
        run = used(c) ? 0 : run + 1;
        if (run == clusters) return c + 1 - clusters;
    }
    return std::nullopt;
}

}  // namespace vd::bench
