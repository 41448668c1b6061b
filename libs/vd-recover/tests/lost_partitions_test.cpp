// The lost-partition search over disk images partitioned by sfdisk and
// formatted by mkntfs, with a wiped boot sector and a removed table entry.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "carve_fixtures.hpp"
#include "disk_tools.hpp"
#include "memory_source.hpp"
#include "vd/recover/carve.hpp"
#include "vd/recover/lost_partitions.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

using test::run_tool;

// Lost NTFS volumes are looked for at two levels. Hand-built 512-byte boot sectors go through
// is_ntfs_boot_candidate, then search_partitions runs over random bytes and over a disk image
// holding a table, two formatted volumes and one wiped boot sector. That image has to be
// partitioned, filled and then damaged, in that order. What the search reports for the wiped
// volume becomes the input of plan_carve_area and carve_area.
std::vector<std::uint8_t> boot_sector(std::uint16_t bps, std::uint8_t spc, std::int8_t per_record) {
    std::vector<std::uint8_t> s(512, 0);
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    s[11] = static_cast<std::uint8_t>(bps);
    s[12] = static_cast<std::uint8_t>(bps >> 8);
    s[13] = spc;
    s[40] = 0x00;
    s[41] = 0x40;  // 16,384 sectors
    s[64] = static_cast<std::uint8_t>(per_record);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

TEST(NtfsBootCandidate, SectorTest) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> sector;
        bool accepted;
    };
    auto no_signature = boot_sector(512, 8, -10);
    no_signature[511] = 0;
    // The sector count is little-endian and 0x4000 has its only set byte at offset 41, so clearing
    // that byte makes the count zero.
    auto no_sectors = boot_sector(512, 8, -10);
    no_sectors[41] = 0;
    // Negative sizes are exponents: -10 is a record of 2^10 = 1,024 bytes, and F7 is -9, so 2^9 =
    // 512 sectors per cluster. Positive record sizes count clusters: 2 x 1 x 512 = 1,024 bytes is
    // accepted, while 2 x 128 x 512 = 128 KiB is refused just like 2^17.
    const std::vector<Case> cases = {
        {"mkntfs defaults", boot_sector(512, 8, -10), true},
        {"4,096-byte sectors", boot_sector(4096, 1, -12), true},
        {"8,192-byte sectors", boot_sector(8192, 1, -13), false},
        {"sector size not a power of two", boot_sector(1536, 1, -10), false},
        {"no 55 AA", no_signature, false},
        {"no sectors", no_sectors, false},
        {"sectors per cluster 0", boot_sector(512, 0, -10), false},
        {"sectors per cluster 3", boot_sector(512, 3, -10), false},
        {"sectors per cluster 81", boot_sector(512, 0x81, -10), false},
        {"sectors per cluster F7 (2^9)", boot_sector(512, 0xF7, -10), true},
        {"record of 2 clusters of 512", boot_sector(512, 1, 2), true},
        {"record of 2^17", boot_sector(512, 8, -17), false},
        {"record of 256 bytes", boot_sector(512, 8, -8), false},
        {"record of 128 KiB in clusters", boot_sector(512, 128, 2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ntfs_boot_candidate(c.sector), c.accepted) << c.what;
}

TEST(SearchPartitions, NothingFoundGivesTheNoteAlone) {
    auto source = test::memory_source(test::random_bytes(3 * 1024 * 1024, 5));
    std::atomic<bool> cancel{false};
    auto out = search_partitions(source, cancel, nullptr);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->partitions.empty());
    EXPECT_EQ(out->notes, std::vector<std::string>{std::string(partition_search_note)});
    // The same source is searched again with the flag already set: a cancelled search must come
    // back as an error, not as an empty list that reads like "nothing found".
    cancel = true;
    auto stopped = search_partitions(source, cancel, nullptr);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, RecoverErrorKind::cancelled);
}

// EXPECT is used because ASSERT cannot return from a function with a result; a failed open yields
// a null source for the caller to check.
SharedSource open_path(const std::filesystem::path& path) {
    vd::unique_fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    auto source = source_from_fd(std::move(fd), path.string());
    EXPECT_TRUE(source);
    return source ? *source : nullptr;
}

void put_ntfs(const vd::test::TempDir& dir, const std::filesystem::path& image, std::uint64_t offset,
              std::uint64_t size) {
    // The volume is formatted in a scratch file of its own and then copied into the disk at the
    // offset. The scratch file is removed first so the second volume does not start from the first
    // one's contents.
    const auto fs = dir.path() / "fs.img";
    std::filesystem::remove(fs);
    test::make_sparse(fs, size);
    ASSERT_EQ(run_tool({"mkntfs", "-F", "-q", "-f", "-s", "512", "-p", "0", "-H", "0", "-S", "0", fs.string()}).exit_code,
              0);
    test::patch_file(image, offset, test::read_file(fs));
}

TEST(SearchPartitions, WipedBootSectorAndRemovedEntryAreBothListed) {
    VD_REQUIRE_TOOLS("sfdisk", "mkntfs");
    constexpr std::uint64_t MiB = 1 << 20;
    vd::test::TempDir dir;
    const auto image = dir.path() / "disk.img";
    test::make_sparse(image, 40 * MiB);
    // Partition 3 (NTFS at 24 MiB) is formatted but left out of the table.
    auto made = run_tool({"sfdisk", "-q", image.string()},
                         "label: dos\n"
                         "start=2048, size=16384, type=7\n"
                         "start=20480, size=4096, type=c\n");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // In 512-byte sectors the table's start of 2048 is 1 MiB and its size of 16384 is 8 MiB, so
    // this volume fills its entry exactly and its backup boot sector lies in the entry's last
    // sector.
    put_ntfs(dir, image, 1 * MiB, 8 * MiB);
    put_ntfs(dir, image, 24 * MiB, 8 * MiB);
    test::patch_file(image, 1 * MiB, std::string(512, '\0'));  // the first volume's boot sector is gone

    const SharedSource source = open_path(image);
    ASSERT_TRUE(source);
    std::atomic<bool> cancel{false};
    std::uint64_t last_done = 0, last_total = 0;
    auto out = search_partitions(source, cancel, [&](std::uint64_t d, std::uint64_t t) {
        last_done = d;
        last_total = t;
    });
    ASSERT_TRUE(out) << fmt_recover_error(out.error());
    EXPECT_EQ(last_done, 40 * MiB);
    EXPECT_EQ(last_total, 40 * MiB);
    // Results are expected by offset: 1, 10 and 24 MiB. The middle one was never formatted, so
    // only the table can supply it.
    ASSERT_EQ(out->partitions.size(), 3u);
    const auto& wiped = out->partitions[0];
    EXPECT_EQ(wiped.offset, 1 * MiB);
    EXPECT_EQ(wiped.size, 8 * MiB);
    EXPECT_EQ(wiped.fs, "NTFS");
    EXPECT_TRUE(wiped.in_table);
    EXPECT_TRUE(wiped.from_backup);
    EXPECT_EQ(wiped.name, "");
    const auto& fat = out->partitions[1];  // as the table gives it
    EXPECT_EQ(fat.offset, 10 * MiB);
    EXPECT_TRUE(fat.in_table);
    EXPECT_EQ(fat.name, "Partición 2");
    const auto& lost = out->partitions[2];
    EXPECT_EQ(lost.offset, 24 * MiB);
    EXPECT_EQ(lost.size, 8 * MiB);
    EXPECT_FALSE(lost.in_table);
    // This volume still has its main boot sector, so the backup is not needed.
    EXPECT_FALSE(lost.from_backup);

    // A deep scan of the found partition, opened through its backup boot
    // sector, finds a file lying in its free clusters.
    const auto jpeg = test::make_jpeg(20'000, 4);
    // 7 MiB into an 8 MiB volume that was only formatted. The bytes are written straight into the
    // image, so the volume's bitmap goes on showing those clusters as free.
    const std::uint64_t at = 1 * MiB + 7 * MiB;
    test::patch_file(image, at, std::string(jpeg.begin(), jpeg.end()));
    const SharedSource again = open_path(image);
    ipc::Source where;
    where.kind = ipc::SourceKind::image;
    where.offset = wiped.offset;
    where.size = wiped.size;
    where.from_backup = wiped.from_backup;
    const auto plan = plan_carve_area(again, where);
    ASSERT_TRUE(plan.volume);
    // Without the bitmap the scan could not be limited to free clusters.
    ASSERT_TRUE(plan.area.bitmap);
    EXPECT_TRUE(plan.notes.empty());
    auto carved = carve_area(again, plan.area, {}, cancel, nullptr);
    ASSERT_TRUE(carved);
    ASSERT_EQ(carved->ranges.size(), 1u);
    // Offsets of carved ranges count from the start of the image, not of the volume: 8 MiB here,
    // not 7.
    EXPECT_EQ(carved->ranges[0].offset, at);
    EXPECT_EQ(carved->ranges[0].size, jpeg.size());
}

}  // namespace
}  // namespace vd::recover
