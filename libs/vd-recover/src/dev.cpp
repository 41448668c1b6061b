/*
 * Opens volumes, physical drives, image files and ready descriptors as one shared source type, and
 * reads bytes from it at arbitrary offsets. The open functions differ in how they obtain the
 * handle; make_source then packs handle, length and paths into the shared object. device_read_at
 * clips a request to the source length and turns an unaligned one into an aligned read plus a
 * copy. SourceReader adds a cached window on top, takes offsets relative to a base and returns
 * nothing at or past the area end.
 */
#include "vd/recover/dev.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vd::recover {
namespace {

// Takes over the descriptor in raw. Mapped volumes and drives of length zero are refused as having
// no medium, while images and caller-supplied descriptors may be empty.
RecoverResult<SharedSource> make_source(platform::RawDevice raw, std::string path, std::string host_path,
                                        bool zero_length_ok) {
    if (raw.length == 0 && !zero_length_ok) return vd::fail(RecoverError::io(ENOMEDIUM));
    auto src = std::make_shared<SourceDevice>();
    src->path = std::move(path);
    src->host_path = std::move(host_path);
    src->handle = std::move(raw.fd);
    src->length = raw.length;
    src->sector_size = raw.sector_size;
    return SharedSource(std::move(src));
}

RecoverResult<SharedSource> open_mapped(const std::string* host_path, std::string path) {
    if (!host_path) return vd::fail(RecoverError::io(ENOENT));
    auto raw = platform::open_raw_device(*host_path);
    if (!raw) return vd::fail(RecoverError::io(raw.error()));
    return make_source(std::move(*raw), std::move(path), *host_path, false);
}

// The read loop: a short read or EOF ends it, EINTR is retried by the layer below.
RecoverResult<std::size_t> read_loop(const SourceDevice& source, std::uint64_t position, std::span<std::uint8_t> dest) {
    auto n = platform::read_fully_at(source.handle.get(), position, dest);
    if (!n) return vd::fail(RecoverError::io(n.error()));
    return *n;
}

}  // namespace

RecoverResult<SharedSource> open_volume(const platform::DeviceMap& devices, char letter) {
    const char upper = platform::ascii_upper(letter);
    return open_mapped(devices.volume(upper), fmt::format("\\\\.\\{}:", upper));
}

RecoverResult<SharedSource> open_physical_drive(const platform::DeviceMap& devices, std::uint32_t number) {
    return open_mapped(devices.disk(number), fmt::format("\\\\.\\PhysicalDrive{}", number));
}

RecoverResult<SharedSource> open_image(const platform::DriveMap& drives, std::string_view win_path) {
    auto raw = platform::open_image_file(drives, win_path);
    if (!raw) {
        if (raw.error().not_a_file) return vd::fail(RecoverError::bad_format("la ruta no es un archivo de imagen"));
        return vd::fail(RecoverError::io(raw.error().os_code));
    }
    return make_source(std::move(*raw), std::string(win_path), std::string(win_path), true);
}

RecoverResult<SharedSource> source_from_fd(vd::unique_fd fd, std::string path) {
    auto raw = platform::measure_raw_device(std::move(fd));
    if (!raw) return vd::fail(RecoverError::io(raw.error()));
    // Copied before path is moved from in the next statement.
    std::string host = path;
    return make_source(std::move(*raw), std::move(path), std::move(host), true);
}

RecoverResult<std::size_t> device_read_at(const SourceDevice& source, std::uint64_t offset,
                                          std::span<std::uint8_t> dest) {
    // Besides answering reads past the end with zero bytes, this keeps source.length - offset
    // below from wrapping.
    if (offset >= source.length || dest.empty()) return std::size_t{0};
    const std::uint64_t len = std::min<std::uint64_t>(dest.size(), source.length - offset);
    if (offset % read_alignment == 0 && len % read_alignment == 0)
        return read_loop(source, offset, dest.first(static_cast<std::size_t>(len)));
    // If read_alignment were 4096, offset 5000 with len 100 would give start 4096, end 8192 and
    // skip 904. The outer modulo in the rounding adds nothing when the end is already aligned.
    const std::uint64_t start = offset - offset % read_alignment;
    // offset + len <= length < 2^63 (an off_t), so rounding up cannot overflow.
    const std::uint64_t end_unrounded = offset + len;
    const std::uint64_t end = end_unrounded + (read_alignment - end_unrounded % read_alignment) % read_alignment;
    std::vector<std::uint8_t> window(static_cast<std::size_t>(end - start), 0);
    const std::size_t got = VD_TRY(read_loop(source, start, window));
    const std::size_t skip = static_cast<std::size_t>(offset - start);
    // The rounded end may lie past the source, so the read can come back short. Bytes before
    // offset do not count towards the result.
    if (got <= skip) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), got - skip);
    std::memcpy(dest.data(), window.data() + skip, n);
    return n;
}

// base and area_end are both absolute source offsets; area_end is not a length.
SourceReader::SourceReader(SharedSource source, std::uint64_t base, std::uint64_t area_end)
    : source_(std::move(source)), base_(base), area_end_(area_end) {}

void SourceReader::reset(std::uint64_t base, std::uint64_t area_end) {
    base_ = base;
    area_end_ = area_end;
    // With valid_ at 0 the old cache contents no longer match a nonempty request; the storage
    // itself is kept for reuse.
    window_start_ = 0;
    lead_ = 0;
    valid_ = 0;
    known_ = {};
}

void SourceReader::reset(std::uint64_t base, std::uint64_t area_end, std::span<const std::uint8_t> known) {
    reset(base, area_end);
    // Must follow the plain reset, which clears known_. Only a view is kept, so the caller's bytes
    // have to outlive their use here.
    known_ = known;
}

// Returns a view that may be shorter than wanted at the area end or after a short device read, and
// is empty when nothing could be read. It can point into cache_, so use it before a later call
// refills the cache.
std::span<const std::uint8_t> SourceReader::source_read(std::uint64_t rel, std::size_t wanted) {
    std::uint64_t abs = 0;
    // An overflowing address saturates, and no area_end_ can exceed that value, so the next test
    // returns empty.
    if (__builtin_add_overflow(base_, rel, &abs)) abs = UINT64_MAX;
    if (abs >= area_end_) return {};
    const std::uint64_t remaining = area_end_ - abs;
    const std::uint64_t w = std::min<std::uint64_t>(wanted, remaining);
    // Known bytes serve a request only when they cover all of it; a partial overlap goes to the
    // device.
    if (rel < known_.size() && w <= known_.size() - rel)
        return known_.subspan(static_cast<std::size_t>(rel), static_cast<std::size_t>(w));
    // With window_start_ 1000 and valid_ 500, a request at rel 1200 is a hit for up to 300 bytes.
    // The subtractions avoid sums that could wrap.
    const bool cached = rel >= window_start_ && rel - window_start_ <= valid_ && w <= valid_ - (rel - window_start_);
    if (!cached) {
        std::uint64_t size = std::max<std::uint64_t>(w, source_reader_min_window);
        // Look-ahead stops at the area end. The page rounding below can still read past it, but
        // valid_ leaves those bytes out.
        size = std::min(size, remaining);
        // Whole pages from a page boundary: the device reads straight into the cache.
        const std::size_t lead = static_cast<std::size_t>(abs % read_alignment);
        const std::uint64_t span_end = lead + size;
        const std::size_t span =
            static_cast<std::size_t>(span_end + (read_alignment - span_end % read_alignment) % read_alignment);
        if (cache_.size() < span) cache_.resize(span);
        std::size_t got = 0;
        if (source_) {
            // A failed look-ahead reads as short.
            if (auto n = device_read_at(*source_, abs - lead, std::span<std::uint8_t>(cache_).first(span))) got = *n;
        }
        lead_ = lead;
        // A lead of 904, 4096 bytes read and a size of 3000 give min(3192, 3000) = 3000 valid
        // bytes. A failed read gives 0, so the next nonempty request tries the device again.
        valid_ = got > lead ? static_cast<std::size_t>(std::min<std::uint64_t>(got - lead, size)) : 0;
        window_start_ = rel;
    }
    const std::uint64_t from = rel - window_start_;
    if (from >= valid_) return {};
    const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(valid_, from + w));
    return std::span<const std::uint8_t>(cache_).subspan(lead_ + static_cast<std::size_t>(from),
                                                         to - static_cast<std::size_t>(from));
}

}  // namespace vd::recover
