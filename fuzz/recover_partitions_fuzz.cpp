// The first bytes of a disk: MBR with its extended chain, GPT at 512- and
// 4,096-byte sectors, the probe of every partition, and opening a partition
// through its backup boot sector.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vd/recover/partitions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vd::recover;
    vd::unique_fd fd{::memfd_create("fuzz", MFD_CLOEXEC)};
    if (!fd || (size && ::write(fd.get(), data, size) != static_cast<ssize_t>(size))) return 0;
    auto source = source_from_fd(std::move(fd), "fuzz");
    if (!source) return 0;
    auto table = read_partition_table(**source);
    if (!table) return 0;
    sort_partitions(*table);
    for (const auto& p : *table) {
        vd::ipc::Source where{vd::ipc::SourceKind::image, "fuzz", p.offset, true, p.size};
        (void)find_backup_boot_sector(*source, where);
    }
    return 0;
}
