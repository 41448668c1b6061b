// Disk images partitioned by sfdisk, sgdisk and fdisk (MBR with an extended
// chain, GPT, GPT on 4,096-byte sectors), read by our table reader and by
// The Sleuth Kit's mmls: the same partitions at the same places.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "disk_tools.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/partitions.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

using test::run_tool;

// Partitions sparse image files with external tools, then compares what read_partition_table finds
// with the rows that mmls prints. Each test builds an image, in most cases copies an NTFS file
// system into it with put_ntfs, opens it through open_file and checks offsets, sizes, names and
// detected file systems. MmlsPartition carries one parsed row, with offset and size already
// converted from sectors to bytes. Tests skip themselves when a tool they need is not installed.
struct MmlsPartition {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string slot;
    std::string description;
};

std::vector<MmlsPartition> mmls(const std::filesystem::path& image, std::uint64_t sector) {
    auto out = run_tool({"mmls", "-b", std::to_string(sector), image.string()});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<MmlsPartition> parts;
    // The groups are slot, start, end, length and description; the end is not used. With 512-byte
    // sectors, a row with start 0000002048 and length 0000008192 gives offset 1,048,576 and size
    // 4,194,304. The slot must be numeric, in the form 000:000 or 003, which is what drops the
    // rows that are not partitions.
    const std::regex line_re(R"(^\d+:\s+(\d+(?::\d+)?)\s+(\d+)\s+(\d+)\s+(\d+)\s*(.*)$)");
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) continue;  // Meta and unallocated rows
        parts.push_back({std::stoull(m[2]) * sector, std::stoull(m[4]) * sector, m[1], m[5]});
    }
    return parts;
}

// Presents the image's folder as drive D:, since open_image takes a Windows-style path that it
// resolves through a drive map. Returns a null source on failure, so callers assert on it before
// they dereference it.
SharedSource open_file(const std::filesystem::path& path) {
    auto drives = platform::DriveMap::from_list({platform::Drive{'D', path.parent_path().string(), platform::DriveType::fixed}});
    EXPECT_TRUE(drives);
    auto source = open_image(*drives, "D:\\" + path.filename().string());
    EXPECT_TRUE(source) << (source ? "" : fmt_recover_error(source.error()));
    return source ? *source : nullptr;
}

// An NTFS file system made by mkntfs, copied into the image at `offset`.
void put_ntfs(const vd::test::TempDir& dir, const std::filesystem::path& image, std::uint64_t offset, std::uint64_t size,
              std::uint32_t sector) {
    const auto fs = dir.path() / "fs.img";
    test::make_sparse(fs, size);
    // -F lets mkntfs work on a plain file, and -s must match the sector size of the image. The
    // start sector and the geometry are given as 0 because a plain file has none to ask for.
    ASSERT_EQ(run_tool({"mkntfs", "-F", "-q", "-f", "-s", std::to_string(sector), "-p", "0", "-H", "0", "-S", "0",
                        fs.string()}).exit_code, 0);
    test::patch_file(image, offset, test::read_file(fs));
}

// Sorts a copy, because mmls lists by position while the reader keeps the order of the table,
// which the callers check afterwards on the original. The sizes are asserted first, so indexing
// both lists with i stays in range.
void expect_same_as_mmls(const std::vector<ipc::PartitionDto>& ours, const std::vector<MmlsPartition>& theirs) {
    std::vector<ipc::PartitionDto> sorted = ours;
    sort_partitions(sorted);
    ASSERT_EQ(sorted.size(), theirs.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        SCOPED_TRACE(theirs[i].slot);
        EXPECT_EQ(sorted[i].offset, theirs[i].offset);
        EXPECT_EQ(sorted[i].size, theirs[i].size);
        EXPECT_TRUE(sorted[i].in_table);
        EXPECT_FALSE(sorted[i].from_backup);
    }
}

TEST(PartitionImages, MbrWithExtendedChain) {
    VD_REQUIRE_TOOLS("sfdisk", "mmls", "mkntfs");
    vd::test::TempDir dir;
    const auto image = dir.path() / "mbr.img";
    test::make_sparse(image, 32 << 20);
    // The second argument is the script that sfdisk reads from its standard input. The type 5
    // entry spans sectors 16,384 to 57,343 and contains the last two partitions.
    auto made = run_tool({"sfdisk", "-q", image.string()},
                         "label: dos\n"
                         "start=2048, size=8192, type=7\n"
                         "start=10240, size=4096, type=c\n"
                         "start=16384, size=40960, type=5\n"
                         "start=18432, size=4096, type=83\n"
                         "start=24576, size=8192, type=7\n");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Two of the four partitions get a real file system. The expected names of the file systems
    // below follow from that content, not from the type: the type c partition stays "desconocido".
    put_ntfs(dir, image, 2048 * 512, 8192 * 512, 512);
    put_ntfs(dir, image, 24576 * 512, 8192 * 512, 512);

    const SharedSource source = open_file(image);
    ASSERT_TRUE(source);
    auto table = read_partition_table(*source);
    ASSERT_TRUE(table) << fmt_recover_error(table.error());
    expect_same_as_mmls(*table, mmls(image, 512));
    // Slot order, the extended container replaced by its logical partitions.
    ASSERT_EQ(table->size(), 4u);
    // Logical partitions are numbered from 5 whatever the number of primary slots in use, so the
    // list jumps from 2 to 5.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Partición 1", "NTFS"}, {"Partición 2", "desconocido"}, {"Partición 5", "desconocido"}, {"Partición 6", "NTFS"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*table)[i].name, expected[i].first);
        EXPECT_EQ((*table)[i].fs, expected[i].second);
    }
}

TEST(PartitionImages, GptNamesAndGaps) {
    VD_REQUIRE_TOOLS("sgdisk", "mmls", "mkntfs");
    vd::test::TempDir dir;
    const auto image = dir.path() / "gpt.img";
    test::make_sparse(image, 32 << 20);
    // Entry 1 gets a name with characters outside ASCII, to check the decoding of the table's
    // UTF-16 names. Entries 2 and 4 get none and fall back to their number, and entry 3 is left
    // empty.
    auto made = run_tool({"sgdisk", "-o", "-n", "1:2048:10239", "-c", "1:Datos Ñ €", "-t", "1:0700", "-n",
                          "2:10240:20479", "-t", "2:8300", "-n", "4:20480:24575", image.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    put_ntfs(dir, image, 2048 * 512, 8192 * 512, 512);

    const SharedSource source = open_file(image);
    ASSERT_TRUE(source);
    auto table = read_partition_table(*source);
    ASSERT_TRUE(table) << fmt_recover_error(table.error());
    const auto theirs = mmls(image, 512);
    expect_same_as_mmls(*table, theirs);
    ASSERT_EQ(table->size(), 3u);
    EXPECT_EQ((*table)[0].name, "Datos Ñ €");
    EXPECT_EQ((*table)[0].name, theirs[0].description);
    EXPECT_EQ((*table)[0].fs, "NTFS");
    EXPECT_EQ((*table)[1].name, "Partición 2");
    // The position in the entry array, gaps included.
    EXPECT_EQ((*table)[2].name, "Partición 4");
    // mmls counts entries from zero, so slot 003 is the fourth entry, the same one our reader
    // calls 4.
    EXPECT_EQ(theirs[2].slot, "003");
}

TEST(PartitionImages, GptOnFourKibibyteSectors) {
    VD_REQUIRE_TOOLS("fdisk", "mmls", "mkntfs");
    vd::test::TempDir dir;
    const auto image = dir.path() / "4kn.img";
    test::make_sparse(image, 32 << 20);
    // The answers typed to fdisk: a new GPT, partition 1 from sector 256 to 1,279, partition 2
    // from 1,280 to 3,327, then write. In 4,096-byte sectors the first one is 1,024 sectors, or 4
    // MiB, at 1 MiB.
    auto made = run_tool({"fdisk", "-b", "4096", image.string()}, "g\nn\n1\n256\n1279\nn\n2\n1280\n3327\nw\n");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The size equals that of the partition, so the backup boot sector, which NTFS keeps at the
    // very end, falls in the partition's last sector.
    put_ntfs(dir, image, 256 * 4096, 1024 * 4096, 4096);

    const SharedSource source = open_file(image);
    ASSERT_TRUE(source);
    auto table = read_partition_table(*source);
    ASSERT_TRUE(table) << fmt_recover_error(table.error());
    expect_same_as_mmls(*table, mmls(image, 4096));
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ((*table)[0].offset, 256u * 4096);
    EXPECT_EQ((*table)[0].fs, "NTFS");

    // The partition opens as a volume, also through its backup boot sector
    // when the first one is wiped.
    ipc::Source where{ipc::SourceKind::image, "D:\\4kn.img", (*table)[0].offset, true, (*table)[0].size};
    auto volume = find_backup_boot_sector(source, where);
    ASSERT_TRUE(volume) << fmt_recover_error(volume.error());
    EXPECT_EQ((*volume)->bytes_per_sector, 4096u);
    // Clearing 512 bytes is enough, as the identifier and the signature both lie in them. The
    // source opened earlier sees the change, as the next check shows.
    test::patch_file(image, (*table)[0].offset, std::string(512, '\0'));
    EXPECT_EQ(probe_filesystem(*source, (*table)[0].offset), "desconocido");
    auto from_backup = find_backup_boot_sector(source, where);
    ASSERT_TRUE(from_backup) << fmt_recover_error(from_backup.error());
    // The volume still starts at the partition's offset, not at the sector where the backup was
    // found; cluster positions are counted from there.
    EXPECT_EQ((*from_backup)->start, (*table)[0].offset);
    EXPECT_EQ((*from_backup)->mft_runs, (*volume)->mft_runs);
    where.from_backup = false;
    // Without from_backup the search is refused, although the backup is still intact on the image.
    auto without = find_backup_boot_sector(source, where);
    ASSERT_FALSE(without);
    EXPECT_EQ(fmt_recover_error(without.error()), "formato no válido: no hay un sistema NTFS válido en esta posición");
}

TEST(PartitionImages, HybridMbrListsItsEntryThenTheGpt) {
    VD_REQUIRE_TOOLS("sgdisk");
    vd::test::TempDir dir;
    const auto image = dir.path() / "hybrid.img";
    test::make_sparse(image, 32 << 20);
    auto made = run_tool({"sgdisk", "-o", "-n", "1:2048:10239", "-t", "1:0700", "-c", "1:uno", "-n", "2:10240:20479",
                          "-c", "2:dos", "-h", "1", image.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const SharedSource source = open_file(image);
    ASSERT_TRUE(source);
    auto table = read_partition_table(*source);
    ASSERT_TRUE(table);
    std::vector<std::string> names;
    // Partition 1 appears twice, once from the MBR under its slot number and once from the GPT
    // under its name. Both start at sector 2,048, and the reader keeps both entries.
    for (const auto& p : *table) names.push_back(p.name);
    // sgdisk puts the 0xEE entry in slot 1 and the hybrid's data entry after it.
    EXPECT_EQ(names, (std::vector<std::string>{"Partición 2", "uno", "dos"}));
    EXPECT_EQ((*table)[0].offset, (*table)[1].offset);
}

}  // namespace
}  // namespace vd::recover
