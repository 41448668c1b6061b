// One carving format rule over whatever a disk holds. The input is the
// candidate's bytes; the area ends one quarter before the source does, so a
// rule that reads or reports past its area is caught.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vd/recover/carve.hpp"

#ifndef VD_CARVE_FORMAT
#error "VD_CARVE_FORMAT names the rule under test"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vd::unique_fd fd{::memfd_create("fuzz", MFD_CLOEXEC)};
    if (!fd || (size && ::write(fd.get(), data, size) != static_cast<ssize_t>(size))) return 0;
    auto source = vd::recover::source_from_fd(std::move(fd), "fuzz");
    if (!source) return 0;
    const std::uint64_t area_end = size - size / 4;
    vd::recover::SourceReader reader(*source, 0, area_end);
    (void)vd::recover::carve_rule(vd::recover::CarveFormat::VD_CARVE_FORMAT, reader);
    reader.reset(0, area_end);
    const std::span<const std::uint8_t> header(data, size < 16 ? size : 16);
    if (auto hit = vd::recover::carve_candidate(reader, header)) {
        if (hit->size < vd::recover::carve_min_size || hit->size > area_end) __builtin_trap();
    }
    return 0;
}
