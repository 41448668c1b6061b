// An MFT record from a damaged disk: fixups, the attribute walk and every
// runlist it holds, then the data of those runs read from a small volume.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vd/recover/ntfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vd::recover;
    std::vector<std::uint8_t> record(data, data + size);
    (void)walk_record_attributes(0, record);  // unfixed buffers are walked safely too
    (void)decode_runlist(record);
    if (!apply_record_fixup(record)) return 0;
    auto walked = walk_record_attributes(64, record);
    // A record walked into the buffers of earlier ones must come out the same.
    static FileRecord reused;
    if (walk_record_attributes_into(64, record, reused) != walked.has_value()) __builtin_trap();
    if (!walked) return 0;
    if (!(reused == *walked)) __builtin_trap();
    const auto* runs = std::get_if<RunData>(&walked->data);
    if (!runs) return 0;
    static const SharedSource disk = [] {
        vd::unique_fd fd{::memfd_create("fuzz", MFD_CLOEXEC)};
        std::vector<std::uint8_t> bytes(256 * 1024);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
        if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return SharedSource{};
        auto s = source_from_fd(std::move(fd), "fuzz");
        return s ? *s : SharedSource{};
    }();
    if (!disk) return 0;
    NtfsVolume v;
    v.source = disk;
    v.cluster_size = 4096;
    v.record_size = 1024;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(walked->data_size, 64 * 1024)));
    (void)read_nonresident(v, runs->runs, 0, out);
    (void)read_nonresident(v, runs->runs, walked->data_size / 2, out);
    return 0;
}
