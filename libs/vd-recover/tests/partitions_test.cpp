// Partition tables and the probe from crafted sectors.

#include <gtest/gtest.h>

#include <cstring>

#include "memory_source.hpp"
#include "record_builder.hpp"
#include "vd/recover/partitions.hpp"

namespace vd::recover {
namespace {

using test::put16;
using test::put32;
using test::put64;

// Writes partition tables and boot sectors by hand into blank in-memory disks, then checks what
// the partition reader, the file-system probe, the partition sort and the backup boot sector
// search make of them. A test fills a Disk through its entry helpers, passes source() to the
// reader and flattens the result with names() to compare strings. Entries are written in sectors
// while results come back in bytes, so expected values are sector numbers times 512, or times
// 4,096 in the 4Kn test.
struct Disk {
    std::vector<std::uint8_t> bytes;
    explicit Disk(std::size_t size) : bytes(size, 0) {}
    // The byte offset at is that of the sector holding the table: 0 for the MBR, further in for
    // the records of an extended chain. The slot must be 0 to 3, as slot 4 would land on the 55 AA
    // signature at 510.
    void mbr_entry(int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count, std::uint64_t at = 0) {
        const std::size_t e = at + 446 + 16 * static_cast<std::size_t>(slot);
        bytes[e + 4] = type;
        put32(bytes, e + 8, first);
        put32(bytes, e + 12, count);
        bytes[at + 510] = 0x55;
        bytes[at + 511] = 0xAA;
    }
    // The offset s is also the sector size, because the header sits in sector 1. The entry array
    // is fixed at sector 2, and no checksum is filled in.
    void gpt(std::uint64_t s, std::uint32_t count, std::uint32_t entry_size) {
        std::memcpy(bytes.data() + s, "EFI PART", 8);
        put64(bytes, s + 72, 2);
        put32(bytes, s + 80, count);
        put32(bytes, s + 84, entry_size);
    }
    void gpt_entry(std::uint64_t s, std::uint32_t entry_size, std::uint32_t index, std::uint64_t first,
                   std::uint64_t last, const std::string& name = {}) {
        // With 512-byte sectors and 128-byte entries, index 2 is at 1,024 + 256 = 1,280.
        const std::size_t e = 2 * s + std::size_t{index} * entry_size;
        bytes[e] = 0xA2;  // any non-zero type GUID
        put64(bytes, e + 32, first);
        put64(bytes, e + 40, last);
        // A 128-byte entry leaves 72 bytes, or 36 units, for the name; a longer one would spill
        // into the next entry.
        const auto n = platform::utf8_to_utf16le(name);
        std::copy(n.begin(), n.end(), bytes.begin() + static_cast<std::ptrdiff_t>(e + 56));
    }
    SharedSource source() const { return test::memory_source(bytes); }
};

std::vector<std::string> names(const std::vector<ipc::PartitionDto>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.name + "@" + std::to_string(p.offset) + "+" + std::to_string(p.size));
    return out;
}

TEST(PartitionTable, MbrEntriesAtTheEdgeOfTheSource) {
    Disk d(1 << 20);  // 2,048 sectors
    // Expected below as 2 × 512 = 1,024 and 100 × 512 = 51,200.
    d.mbr_entry(0, 0x07, 2, 100);
    d.mbr_entry(1, 0x07, 1000, 1048);  // ends exactly at the source's end
    d.mbr_entry(2, 0x07, 1000, 1049);  // one sector past it
    d.mbr_entry(3, 0x07, 50, 0);       // no sectors
    auto t = read_partition_table(*d.source());
    ASSERT_TRUE(t);
    EXPECT_EQ(names(*t), (std::vector<std::string>{"Partición 1@1024+51200", "Partición 2@512000+536576"}));
    EXPECT_EQ((*t)[0].fs, "desconocido");
}

TEST(PartitionTable, NoTableIsAnEmptyList) {
    // Zeros carry no signature, which is a successful read with no partitions. The 100-byte source
    // further down cannot fill the first sector, and that is an error.
    Disk d(64 * 1024);
    auto t = read_partition_table(*d.source());
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->empty());
    auto tiny = test::memory_source(std::vector<std::uint8_t>(100, 0));
    auto short_read = read_partition_table(*tiny);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error(), RecoverError::bad_format("lectura incompleta en 0"));
}

TEST(PartitionTable, GptEntriesSkippedAndNamed) {
    Disk d(1 << 20);
    // The protective entry spans the disk but is not listed itself; the GPT entries take its
    // place.
    d.mbr_entry(0, 0xEE, 1, 2047);
    d.gpt(512, 128, 128);
    d.gpt_entry(512, 128, 0, 34, 99, "sistema");
    // Index 1 keeps a zero type and is skipped, yet it still counts towards the position.
    d.gpt_entry(512, 128, 2, 100, 199);           // no name: its position, 3
    // An entry whose last sector comes before its first is dropped.
    d.gpt_entry(512, 128, 3, 300, 200, "al revés");
    d.gpt_entry(512, 128, 4, 1000, 2048, "fuera");  // (last + 1) × 512 past the end
    d.gpt_entry(512, 128, 5, 1000, 2047, std::string(36, 'x'));  // all 36 units, no NUL
    auto t = read_partition_table(*d.source());
    ASSERT_TRUE(t);
    EXPECT_EQ(names(*t), (std::vector<std::string>{"sistema@17408+33792", "Partición 3@51200+51200",
                                                   std::string(36, 'x') + "@512000+536576"}));
}

TEST(PartitionTable, GptLimitsAndTheFourKibibyteTry) {
    struct Case {
        std::uint32_t count;
        std::uint32_t entry_size;
        bool listed;
    };
    // Between 1 and 256 entries of 128 to 1,024 bytes are accepted; the values just outside give
    // an empty list, not an error.
    const Case cases[] = {{1, 128, true}, {256, 128, true}, {257, 128, false}, {0, 128, false},
                          {4, 127, false}, {4, 1024, true}, {4, 1025, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << "×" << c.entry_size);
        Disk d(2 << 20);
        d.gpt(4096, c.count, c.entry_size);  // no MBR, a 4Kn header at byte 4,096
        // Sectors 6 to 9 inclusive: 4 × 4,096 = 16,384 bytes starting at 6 × 4,096 = 24,576.
        d.gpt_entry(4096, c.entry_size, 0, 6, 9, "4k");
        auto t = read_partition_table(*d.source());
        ASSERT_TRUE(t);
        if (c.listed)
            EXPECT_EQ(names(*t), (std::vector<std::string>{"4k@24576+16384"}));
        else
            EXPECT_TRUE(t->empty());
    }
}

TEST(PartitionTable, ExtendedChainEndsOnLoopsAndStaysInside) {
    Disk d(4 << 20);  // 8,192 sectors
    d.mbr_entry(0, 0x07, 2048, 1024);
    d.mbr_entry(1, 0x05, 4096, 4096);
    // A logical partition's start counts from its own record, 4,096 + 1, while a link counts from
    // the start of the extended partition, 4,096 + 200. Logical numbers begin at 5 even with a
    // single primary.
    d.mbr_entry(0, 0x07, 1, 100, 4096 * 512);      // logical 5 at 4,097
    d.mbr_entry(1, 0x05, 200, 300, 4096 * 512);    // next link at 4,296
    d.mbr_entry(0, 0x07, 1, 50, 4296 * 512);       // logical 6 at 4,297
    // Offset 0 is sector 4,096 again, so a reader that missed the revisit would keep walking the
    // same two records.
    d.mbr_entry(1, 0x05, 0, 300, 4296 * 512);      // links back to the first record
    auto t = read_partition_table(*d.source());
    ASSERT_TRUE(t);
    EXPECT_EQ(names(*t), (std::vector<std::string>{"Partición 1@1048576+524288", "Partición 5@2097664+51200",
                                                   "Partición 6@2200064+25600"}));
}

TEST(Probe, FileSystemNames) {
    struct Case {
        std::function<void(std::vector<std::uint8_t>&)> sector;
        std::string fs;
    };
    const std::vector<Case> cases = {
        {[](auto& s) { std::memcpy(s.data() + 3, "EXFAT   ", 8); }, "exFAT"},  // no 55 AA needed
        {[](auto& s) {
             std::memcpy(s.data() + 3, "NTFS    ", 8);
             // Plausible geometry: 512-byte sectors, 8 per cluster, 1,000 sectors in total, and a
             // record size of 0xF6, which is -10 as a signed byte and means 2^10 = 1,024 bytes.
             put16(s, 11, 512);
             s[13] = 8;
             put64(s, 40, 1000);
             s[64] = 0xF6;
             s[510] = 0x55, s[511] = 0xAA;
         },
         "NTFS"},
        {[](auto& s) {
             std::memcpy(s.data() + 3, "NTFS    ", 8);  // fails the geometry test, then FAT16 by its text
             // The FAT12 text is reported as FAT16 too.
             std::memcpy(s.data() + 54, "FAT12   ", 8);
         },
         "FAT16"},
        {[](auto& s) { std::memcpy(s.data() + 82, "FAT32   ", 8); }, "FAT32"},
        {[](auto& s) { std::memcpy(s.data() + 54, "FAT16   ", 8); }, "FAT16"},
        {[](auto&) {}, "desconocido"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> disk(8192, 0);
        std::vector<std::uint8_t> sector(512, 0);
        c.sector(sector);
        // Placed at 1,024 so that a probe reading from offset 0 would see zeros and fail the test.
        std::copy(sector.begin(), sector.end(), disk.begin() + 1024);
        EXPECT_EQ(probe_filesystem(*test::memory_source(disk), 1024), c.fs);
    }
    // 600 + 512 runs past the end at 1,024; a sector that cannot be read gives a dash, not the
    // unknown name.
    EXPECT_EQ(probe_filesystem(*test::memory_source(std::vector<std::uint8_t>(1024, 0)), 600), "—");
}

TEST(SortPartitions, StableByOffset) {
    // Equal offsets must keep their input order, a before b and c before d.
    std::vector<ipc::PartitionDto> parts = {{300, 1, "", true, false, "c"}, {100, 1, "", true, false, "a"},
                                            {300, 1, "", false, true, "d"}, {100, 1, "", false, true, "b"}};
    sort_partitions(parts);
    std::string order;
    for (const auto& p : parts) order += p.name;
    EXPECT_EQ(order, "abcd");
}

TEST(BackupBootSector, SizeZeroTriesNoBackup) {
    Disk d(64 * 1024);
    // The description gives no size and the disk is blank, so the search ends in the plain error
    // for a position without valid NTFS.
    ipc::Source where{ipc::SourceKind::image, "x", 0, true, 0};
    auto v = find_backup_boot_sector(d.source(), where);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), RecoverError::bad_format("no hay un sistema NTFS válido en esta posición"));
}

}  // namespace
}  // namespace vd::recover
