// A volume's first bytes are whatever the disk holds: the input is a whole
// small volume, opened as NTFS from its boot sector through record 0 ($MFT)
// and record 6 ($Bitmap), then its first records read by number.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vd/recover/ntfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)vd::recover::check_ntfs_boot_sector({data, size});
    vd::unique_fd fd{::memfd_create("fuzz", MFD_CLOEXEC)};
    if (!fd || (size && ::write(fd.get(), data, size) != static_cast<ssize_t>(size))) return 0;
    auto source = vd::recover::source_from_fd(std::move(fd), "fuzz");
    if (!source) return 0;
    auto volume = vd::recover::open_ntfs_volume(*source, 0);
    if (!volume) return 0;
    for (std::uint64_t n = 0; n < 24; ++n) (void)vd::recover::read_mft_record(**volume, n);
    return 0;
}
