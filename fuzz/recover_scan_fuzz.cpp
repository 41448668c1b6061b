// An MFT of arbitrary records scanned for deleted files (fixups, the walk,
// grading against a bitmap made of the same bytes, path rebuilding through
// folders that may loop, the sort), then the bytes as a file name and as a
// preview.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vd/recover/dest.hpp"
#include "vd/recover/mft_scan.hpp"
#include "vd/recover/preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vd::recover;
    constexpr std::size_t record_size = 1024;
    if (size > 64 * record_size) return 0;
    vd::unique_fd fd{::memfd_create("fuzz", MFD_CLOEXEC)};
    if (!fd || (size > 0 && ::write(fd.get(), data, size) != static_cast<ssize_t>(size))) return 0;
    auto source = source_from_fd(std::move(fd), "fuzz");
    if (!source) return 0;

    auto volume = std::make_shared<NtfsVolume>();
    volume->source = *source;
    volume->cluster_size = 4096;
    volume->record_size = record_size;
    volume->cluster_count = 1 << 16;
    volume->mft_data_size = size;
    volume->mft_runs = {DataRun::real(0, (size + 4095) / 4096)};
    volume->bitmap = std::vector<std::uint8_t>(data, data + std::min<std::size_t>(size, 4096));
    const std::atomic<bool> no_cancel{false};
    auto scanned = scan_volume_for_deleted(volume, no_cancel, nullptr);
    if (!scanned) return 0;
    for (const auto& item : scanned->result.items)
        if (item.intact_pct > 100 || item.path.empty()) __builtin_trap();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = sanitize_file_name(text);
    if (name.empty() || name.find_first_of("<>:/\\|?*\"") != std::string::npos) __builtin_trap();
    (void)preview_bytes({data, size}, size);
    return 0;
}
