// NTFS structures from crafted bytes: the boot-sector test, fixups, runlists,
// the attribute walk and the reads built on them.

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "memory_source.hpp"
#include "record_builder.hpp"
#include "vd/recover/mft_batches.hpp"
#include "vd/recover/ntfs.hpp"

namespace vd::recover {
namespace {

using test::put16;
using test::put64;
using test::RecordBuilder;

// Builds NTFS structures in memory, hands them to the decoders and compares the results with
// values worked out by hand, mostly through tables of cases. A record leaves RecordBuilder with
// check values at its stride ends, so a test normally runs apply_record_fixup on it before
// walk_record_attributes turns it into a FileRecord. The volume tests instead place unrestored
// records on a MemoryVolume, seal it, describe the MFT with mft_runs and mft_data_size, and read
// it back by position, by record number or in batches. The batch test takes the output of
// read_nonresident as its reference.
std::vector<std::uint8_t> boot_sector(std::uint16_t bps, std::uint8_t spc, std::int8_t per_record,
                                      std::uint64_t total = 16384, std::uint64_t mft = 4) {
    std::vector<std::uint8_t> s(512, 0);
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    // The field offsets are fixed by the on-disk layout: bytes per sector at 11, sectors per
    // cluster at 13, total sectors at 40, the MFT's first cluster at 48 and the record size code
    // at 64. Multi-byte fields are little-endian.
    put16(s, 11, bps);
    s[13] = spc;
    put64(s, 40, total);
    put64(s, 48, mft);
    // The cast keeps the two's complement bit pattern: -10 is stored as 0xF6, which a reader has
    // to take as signed again.
    s[64] = static_cast<std::uint8_t>(per_record);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// Both size codes have two readings. A sectors-per-cluster byte such as 0xF7 is -9 as a signed
// number and means 2^9 = 512 sectors; a negative record code is also a power of two, so -10 gives
// 1,024 bytes, while a positive one counts clusters, so 2 clusters of 512 bytes give 1,024. Codes
// whose result is too large are refused: 0xF4 would mean 4,096 sectors per cluster, and -17 a
// record of 131,072 bytes.
TEST(BootSector, Geometry) {
    struct Case {
        std::uint16_t bps;
        std::uint8_t spc;
        std::int8_t per_record;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> cluster_and_record;
    };
    const Case cases[] = {
        {512, 8, -10, {{4096, 1024}}},
        {512, 0xF7, -10, {{512ull * 512, 1024}}},  // 512 sectors per cluster
        {512, 0xFF, -10, {{1024, 1024}}},
        {512, 0xF4, -10, std::nullopt},
        {512, 0x03, -10, std::nullopt},
        {512, 0x81, -10, std::nullopt},
        {512, 0, -10, std::nullopt},
        {512, 128, -12, {{65536, 4096}}},
        {4096, 1, -12, {{4096, 4096}}},
        {4096, 1, 1, {{4096, 4096}}},
        {512, 1, 2, {{512, 1024}}},
        {512, 1, 3, std::nullopt},    // 1,536 bytes: not a power of two
        {512, 8, 1, {{4096, 4096}}},
        {512, 8, 32, std::nullopt},   // 128 KiB records
        {512, 8, -17, std::nullopt},
        {512, 8, -8, std::nullopt},   // 256-byte records
        {256, 8, -10, std::nullopt},
        {8192, 1, -10, std::nullopt},
        {1000, 1, -10, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bps << " " << int(c.spc) << " " << int(c.per_record));
        const auto g = check_ntfs_boot_sector(boot_sector(c.bps, c.spc, c.per_record));
        // This has to be an ASSERT: past it, a geometry in g guarantees that the expected pair
        // exists, so the dereferences below are valid.
        ASSERT_EQ(g.has_value(), c.cluster_and_record.has_value());
        if (g) {
            EXPECT_EQ(g->cluster_size, c.cluster_and_record->first);
            EXPECT_EQ(g->record_size, c.cluster_and_record->second);
        }
    }
}

// Each variant starts from a fresh copy of the accepted sector and damages one thing, so a refusal
// can only come from that change: a buffer one byte short, the last signature byte, the last
// character of the identifier (3 + 7 = 10), and a total of zero sectors.
TEST(BootSector, SignatureIdentifierAndTotal) {
    auto s = boot_sector(512, 8, -10);
    EXPECT_TRUE(check_ntfs_boot_sector(s));
    EXPECT_FALSE(check_ntfs_boot_sector(std::span(s).first(511)));
    auto t = s;
    t[511] = 0;
    EXPECT_FALSE(check_ntfs_boot_sector(t));
    t = s;
    t[10] = 'X';
    EXPECT_FALSE(check_ntfs_boot_sector(t));
    t = s;
    put64(t, 40, 0);
    EXPECT_FALSE(check_ntfs_boot_sector(t));
}

TEST(Fixup, ChecksEveryStrideAndRestoresTheSavedBytes) {
    auto record = RecordBuilder(1024).finish(0xABCD);
    // The saved bytes of strides 1 and 2 live in the array; the stride ends hold the check value.
    EXPECT_EQ(record[510], 0xCD);
    // The check value is little-endian, so 0xABCD puts 0xCD at the first byte of each stride end
    // (510, 1022) and 0xAB at the second (511, 1023).
    EXPECT_EQ(record[1023], 0xAB);
    // The fixup rewrites the buffer in place, so it runs on a copy and the variants below still
    // start from the on-disk form.
    auto fixed = record;
    ASSERT_TRUE(apply_record_fixup(fixed));
    EXPECT_EQ(fixed[510], 0);
    EXPECT_EQ(fixed[1022], 0);

    auto bad = record;
    bad[1022] ^= 1;  // the second stride's check value
    EXPECT_FALSE(apply_record_fixup(bad));
    bad = record;
    // Offset 6 holds the entry count: one check value plus one saved pair for each 512-byte
    // stride. A 1,024-byte record therefore needs 3; a count of 1 leaves no stride to restore.
    put16(bad, 6, 1);  // fewer than two entries
    EXPECT_FALSE(apply_record_fixup(bad));
    bad = record;
    put16(bad, 6, 4);  // three strides in a 1,024-byte buffer
    EXPECT_FALSE(apply_record_fixup(bad));
    bad = record;
    // Offset 4 holds the position of the array. Three two-byte entries from 1,020 would end at
    // 1,026, two bytes past the record.
    put16(bad, 4, 1020);  // the array runs past the buffer
    EXPECT_FALSE(apply_record_fixup(bad));
    bad = record;
    bad[0] = 'B';
    EXPECT_FALSE(apply_record_fixup(bad));
    EXPECT_FALSE(apply_record_fixup(std::span(record).first(47)));
}

// A run's header byte gives the size of its length field in the low nibble and of its offset field
// in the high one, and offsets are signed and relative to the previous real run. In the first case
// 0x11 0x05 0x10 is 5 clusters at 16, then 0x11 0x03 0xFE is 3 clusters at 16 - 2 = 14. An offset
// size of zero marks a hole, which leaves the previous position untouched. Field sizes of 9 and a
// length size of 0 are corrupt.
TEST(Runlist, Decoding) {
    using V = std::vector<std::uint8_t>;
    using Runs = std::vector<DataRun>;
    struct Case {
        V bytes;
        std::optional<Runs> runs;
        // Applies to rows that expect a failure without naming one; rows that expect runs leave it
        // unread.
        RunlistError error = RunlistError::corrupt;
    };
    const Case cases[] = {
        {{0x11, 0x05, 0x10, 0x11, 0x03, 0xFE, 0x00}, Runs{DataRun::real(16, 5), DataRun::real(14, 3)}},
        {{0x11, 0x05, 0xFE}, std::nullopt, RunlistError::negative_cluster},
        {{0x01, 0x08, 0x21, 0x04, 0x00, 0x01}, Runs{DataRun::hole(8), DataRun::real(256, 4)}},
        {{0x00, 0x11, 0x05, 0x10}, Runs{}},  // 0x00 ends the list
        {{}, Runs{}},
        {{0x90, 0x00}, std::nullopt},
        {{0x09, 0x00}, std::nullopt},
        {{0x10, 0x00}, std::nullopt},
        {{0x11, 0x05}, std::nullopt},  // the offset byte is missing
        {{0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x80}, std::nullopt, RunlistError::negative_cluster},
        {{0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0x7F},
         std::nullopt, RunlistError::out_of_range},
        {{0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00}, Runs{DataRun::real(5, UINT64_MAX)}},
    };
    // The last rows probe the 64-bit limits. An offset whose top byte is 0x80 is negative, two
    // steps of INT64_MAX overflow when added, yet a length of UINT64_MAX is passed on as it
    // stands. Code that multiplies lengths by the cluster size must therefore guard against
    // overflow itself.
    for (const Case& c : cases) {
        auto r = decode_runlist(c.bytes);
        ASSERT_EQ(r.has_value(), c.runs.has_value());
        if (r)
            EXPECT_EQ(*r, *c.runs);
        else
            EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Runlist, AMillionRunsAreAcceptedOneMoreIsNot) {
    std::vector<std::uint8_t> list;
    // Each pair 0x01 0x01 is a hole of one cluster, the shortest run there is, so the list reaches
    // the limit in about 2 MB.
    for (int i = 0; i < 1'000'001; ++i) list.insert(list.end(), {0x01, 0x01});
    list.push_back(0);
    auto too_many = decode_runlist(list);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), RunlistError::too_many_fragments);
    // At two bytes a run, this keeps exactly the first million and also drops the closing zero.
    // The end of the buffer ends a list just as the zero byte does.
    list.resize(2 * 1'000'000);
    auto fine = decode_runlist(list);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->size(), 1'000'000u);
}

// Builds a name value whose parent sequence is fixed at 5. The default parent, record 5, is the
// root directory in NTFS.
std::vector<std::uint8_t> name_attr(const std::string& name, std::uint8_t ns, std::uint64_t parent = 5) {
    return test::file_name_value(parent, 5, name, ns);
}

// The namespace numbers are 0 for POSIX, 1 for Win32, 2 for DOS and 3 for Win32 and DOS together.
// The rows pin the ranking: 1 beats 2, 3 beats 0, and 0 beats 2, whichever comes first in the
// record. Between equals the first name stays, and an unknown number such as 9 still beats a DOS
// name.
TEST(Walk, TheBestNamespaceWinsInEitherOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::uint8_t>> names;
        std::string chosen;
    };
    const Case cases[] = {
        {{{"LARGO~1.TXT", 2}, {"largo nombre.txt", 1}}, "largo nombre.txt"},
        {{{"largo nombre.txt", 1}, {"LARGO~1.TXT", 2}}, "largo nombre.txt"},
        {{{"SOLO.TXT", 2}}, "SOLO.TXT"},
        {{{"posix", 0}, {"win", 3}}, "win"},
        {{{"win", 3}, {"posix", 0}}, "win"},
        {{{"DOS", 2}, {"posix", 0}}, "posix"},
        {{{"primero", 1}, {"segundo", 1}}, "primero"},
        {{{"raro", 9}, {"DOS", 2}}, "raro"},
    };
    for (const Case& c : cases) {
        RecordBuilder b;
        std::uint64_t parent = 100;
        for (const auto& [name, ns] : c.names) b.resident(0x30, name_attr(name, ns, parent++));
        auto bytes = b.finish();
        // The walk expects restored stride ends. Without this step, an attribute that crosses byte
        // 510 or 1022 would be read with check bytes in place of its own.
        ASSERT_TRUE(apply_record_fixup(bytes));
        auto r = walk_record_attributes(70, bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->name, c.chosen);
    }
}

TEST(Walk, HeaderAndNameFields) {
    // The flags 0x03 combine in use (0x01) and directory (0x02); 7 is the record's own sequence,
    // distinct from the parent's 9 below so that a mix-up of the two would show.
    RecordBuilder b(1024, 0x03, 7);
    b.resident(0x30, test::file_name_value(0x1234, 9, "carpeta ñ", 1));
    auto bytes = b.finish();
    ASSERT_TRUE(apply_record_fixup(bytes));
    auto r = walk_record_attributes(42, bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record_number, 42u);
    EXPECT_TRUE(r->in_use);
    EXPECT_TRUE(r->directory);
    EXPECT_EQ(r->sequence, 7);
    EXPECT_EQ(r->name, "carpeta ñ");
    EXPECT_EQ(r->parent_record, 0x1234u);
    EXPECT_EQ(r->parent_sequence, 9);
    EXPECT_TRUE(std::holds_alternative<NoData>(r->data));
}

// FILETIME counts units of 100 ns, so 10,000,000 of them make a second. Times from 1970 up to the
// first second of 2100 are kept, both ends included; one second later, or any time before 1970,
// gives no mtime instead of a doubtful date.
TEST(Walk, ModificationTime) {
    const std::uint64_t y2100 = test::filetime_of_unix(4'102'444'800);
    struct Case {
        std::uint64_t raw;
        std::optional<std::int64_t> mtime;
    };
    const Case cases[] = {
        {0, std::nullopt},
        {test::filetime_of_unix(0) - 10'000'000ull * 86400 * 365 * 5, std::nullopt},  // 1965
        {test::filetime_of_unix(0), 0},
        {test::filetime_of_unix(1'700'000'000), 1'700'000'000},
        {y2100, 4'102'444'800},
        {y2100 + 10'000'000, std::nullopt},
    };
    for (const Case& c : cases) {
        RecordBuilder b;
        b.resident(0x10, test::standard_information_value(c.raw));
        auto bytes = b.finish();
        ASSERT_TRUE(apply_record_fixup(bytes));
        auto r = walk_record_attributes(64, bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->mtime, c.mtime) << c.raw;
    }
}

TEST(Walk, DataStates) {
    const std::vector<std::uint8_t> value = {'h', 'o', 'l', 'a'};
    // Clusters here are absolute, whereas a runlist stores differences: the run at 90 after the
    // one at 100 exercises a step of -10 across a hole.
    const auto runs = test::encode_runlist({{100, 4}, {0, 2, true}, {90, 1}});
    struct Case {
        std::string what;
        std::function<void(RecordBuilder&)> build;
        RecordData data;
        std::uint64_t size;
    };
    // The rows fix the priorities of the walk. Encrypted wins when both flags are set, an
    // unreadable stream reports size 0 rather than its declared size, and a named stream never
    // stands in for the unnamed one.
    const std::vector<Case> cases = {
        {"resident", [&](RecordBuilder& b) { b.resident(0x80, value); }, ResidentData{value}, 4},
        {"runs", [&](RecordBuilder& b) { b.nonresident(0x80, runs, 20000); },
         RunData{{DataRun::real(100, 4), DataRun::hole(2), DataRun::real(90, 1)}}, 20000},
        {"encrypted", [&](RecordBuilder& b) { b.nonresident(0x80, runs, 20000, 0x4000); },
         UnreadableData{"cifrado con EFS"}, 0},
        {"compressed", [&](RecordBuilder& b) { b.nonresident(0x80, runs, 20000, 0x0001); },
         UnreadableData{"comprimido por NTFS"}, 0},
        {"encrypted and compressed", [&](RecordBuilder& b) { b.resident(0x80, value, 0x4001); },
         UnreadableData{"cifrado con EFS"}, 0},
        {"damaged runs", [&](RecordBuilder& b) { b.nonresident(0x80, std::vector<std::uint8_t>{0x90, 0}, 100); },
         UnreadableData{"extensiones dañadas"}, 0},
        {"named stream ignored", [&](RecordBuilder& b) { b.resident(0x80, value, 0, "Zone.Identifier"); }, NoData{}, 0},
        {"attribute list", [&](RecordBuilder& b) { b.resident(0x20, value); },
         UnreadableData{"archivo muy fragmentado (lista de atributos)"}, 0},
        {"data after attribute list",
         [&](RecordBuilder& b) {
             // Data found in the record itself is kept even though an attribute list says that
             // more may live elsewhere; this row and the next check that the order of the two
             // makes no difference.
             b.resident(0x20, value);
             b.resident(0x80, value);
         },
         ResidentData{value}, 4},
        {"attribute list after data",
         [&](RecordBuilder& b) {
             b.resident(0x80, value);
             b.resident(0x20, value);
         },
         ResidentData{value}, 4},
        {"last data wins",
         [&](RecordBuilder& b) {
             // Both the variant and the size must be replaced: a leftover 20000 beside the
             // resident bytes would fail the size check.
             b.nonresident(0x80, runs, 20000);
             b.resident(0x80, value);
         },
         ResidentData{value}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder b;
        c.build(b);
        auto bytes = b.finish();
        ASSERT_TRUE(apply_record_fixup(bytes));
        auto r = walk_record_attributes(64, bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, c.data);
        EXPECT_EQ(r->data_size, c.size);
    }
}

TEST(Walk, DamagedAttributesEndTheWalkWithWhatWasFound) {
    RecordBuilder b;
    b.resident(0x30, name_attr("antes", 1));
    auto bytes = b.finish();
    // A second attribute whose length runs past the buffer, then the end marker is gone.
    std::size_t p = bytes[20] | (bytes[21] << 8);
    // Offset 20 gives the first attribute and its length is at +4, so p now points just behind the
    // name attribute, where the end marker was. The writes below turn that marker into a data
    // attribute.
    p += bytes[p + 4] | (bytes[p + 5] << 8);
    test::put32(bytes, p, 0x80);
    test::put32(bytes, p + 4, 5000);
    // Offset 24 is the count of bytes in use. Raising it to the full 1,024 makes the walk reach
    // the damaged attribute, so that its length of 5,000 is what stops it.
    test::put32(bytes, 24, 1024);
    ASSERT_TRUE(apply_record_fixup(bytes));
    auto r = walk_record_attributes(64, bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "antes");
    EXPECT_TRUE(std::holds_alternative<NoData>(r->data));

    // Length below 16 also stops; bytes in use beyond the buffer are clipped.
    test::put32(bytes, p + 4, 8);
    test::put32(bytes, 24, 0xFFFFFFFF);
    EXPECT_EQ(walk_record_attributes(64, bytes)->name, "antes");
}

// A base reference holds a record number in its low 48 bits and a sequence in the top 16.
// 0x0001000000000020 points to record 32, so the buffer is an extension of that record and must
// not be listed as a file of its own.
TEST(Walk, RefusesExtensionRecordsAndOtherBuffers) {
    RecordBuilder b;
    b.base_reference(0x0001000000000020ull);
    b.resident(0x30, name_attr("extensión", 1));
    auto ext = b.finish();
    ASSERT_TRUE(apply_record_fixup(ext));
    EXPECT_FALSE(walk_record_attributes(70, ext));
    // Only the low 48 bits count: a sequence alone is still a base record.
    RecordBuilder seq_only;
    seq_only.base_reference(0x0005000000000000ull);
    // No fixup is applied here: with a check value of 0, the stride ends hold the same zeros that
    // an empty record has there.
    EXPECT_TRUE(walk_record_attributes(70, seq_only.finish(0)));
    std::vector<std::uint8_t> baad(1024, 0);
    std::memcpy(baad.data(), "BAAD", 4);
    EXPECT_FALSE(walk_record_attributes(70, baad));
    EXPECT_FALSE(walk_record_attributes(70, std::span(ext).first(40)));
}

TEST(Walk, FieldsOutsideTheBufferAreNotRead) {
    // Attributes cut at every length: the walk never reads past the buffer
    // (AddressSanitizer watches) and never fails.
    RecordBuilder b;
    b.resident(0x10, test::standard_information_value(test::filetime_of_unix(1'000'000)));
    b.resident(0x30, name_attr("recortado", 1));
    b.nonresident(0x80, test::encode_runlist({{100, 4}}), 16384);
    auto full = b.finish();
    ASSERT_TRUE(apply_record_fixup(full));
    for (std::size_t len = 0; len <= full.size(); ++len) {
        // Each length gets its own allocation of exactly that size. A span over the full record
        // would hide an overrun, because the bytes behind the cut would still be valid memory.
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        (void)walk_record_attributes(64, cut);
    }
}

// The records are ordered so that each lacks something the one before it had: a time, a long name
// and runs first, then a short name with resident data, then nothing, then runs without a name.
// Any field that the reusing walk fails to reset keeps the old value and differs from the fresh
// result.
TEST(Walk, ReusingOneRecordGivesWhatFreshWalksGive) {
    const std::vector<std::uint8_t> value = {'d', 'a', 't', 'o', 's'};
    std::vector<std::vector<std::uint8_t>> records;
    {
        RecordBuilder b;
        b.resident(0x10, test::standard_information_value(test::filetime_of_unix(1'000)));
        b.resident(0x30, name_attr("un nombre bastante largo.txt", 1, 77));
        b.nonresident(0x80, test::encode_runlist({{100, 4}, {0, 2, true}, {90, 1}}), 20000);
        records.push_back(b.finish());
    }
    {
        RecordBuilder b;
        b.resident(0x30, name_attr("b", 1));
        b.resident(0x80, value);
        records.push_back(b.finish());
    }
    records.push_back(RecordBuilder(1024, 0).finish());  // no attributes at all
    {
        RecordBuilder b;
        b.nonresident(0x80, test::encode_runlist({{7, 1}}), 100);
        records.push_back(b.finish());
    }
    for (auto& r : records) ASSERT_TRUE(apply_record_fixup(r));
    FileRecord reused;
    // The second pass makes the first record follow the last one, and every walk in it starts from
    // a used FileRecord.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            const auto fresh = walk_record_attributes(64 + i, records[i]);
            ASSERT_TRUE(fresh);
            ASSERT_TRUE(walk_record_attributes_into(64 + i, records[i], reused));
            EXPECT_EQ(reused.record_number, fresh->record_number);
            EXPECT_EQ(reused.in_use, fresh->in_use);
            EXPECT_EQ(reused.name, fresh->name);
            EXPECT_EQ(reused.parent_record, fresh->parent_record);
            EXPECT_EQ(reused.mtime, fresh->mtime);
            EXPECT_EQ(reused.data, fresh->data);
            EXPECT_EQ(reused.data_size, fresh->data_size);
        }
    }
}

TEST(Names, Utf16Decoding) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Writes each unit low byte first, the order in which NTFS stores names.
    auto units = [](std::initializer_list<std::uint16_t> u) {
        std::vector<std::uint8_t> b;
        for (auto v : u) b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        return b;
    };
    // Some literals are split in two, as in "\xAC" "cde", because a hex escape takes every hex
    // digit that follows it and c, d and e are such digits. The pair D83D DE00 is U+1F600, four
    // bytes in UTF-8. An unpaired surrogate becomes U+FFFD, and the unit after it is still
    // decoded.
    const Case cases[] = {
        {{}, ""},
        {units({'a'}), "a"},
        {units({'a', 'b', 'c', 'd'}), "abcd"},
        {units({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}), "abcdefghi"},
        {units({'a', 'b', 'c', 'd', 0xF1, 'x'}), "abcd\xC3\xB1x"},      // ñ after a whole ASCII word
        {units({'a', 0x20AC, 'c', 'd', 'e'}), "a\xE2\x82\xAC" "cde"},  // € inside the first word
        {units({'a', 'b', 0xD83D, 0xDE00}), "ab\xF0\x9F\x98\x80"},   // a surrogate pair
        {units({'a', 'b', 'c', 0xD800, 'e'}), "abc\xEF\xBF\xBD" "e"},   // an unpaired one
        {units({0xDC00}), "\xEF\xBF\xBD"},
        {{'a', 0, 'b'}, "a"},                                              // a trailing odd byte
        {units({0x7F, 0x80}), "\x7F\xC2\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_utf16_name(c.bytes), c.text);
}

// A volume over memory: 1,024-byte records, 4,096-byte clusters.
struct MemoryVolume {
    std::vector<std::uint8_t> disk;
    std::shared_ptr<NtfsVolume> volume = std::make_shared<NtfsVolume>();
    explicit MemoryVolume(std::size_t clusters) : disk(clusters * 4096, 0) {
        volume->cluster_size = 4096;
        volume->record_size = 1024;
        volume->bytes_per_sector = 512;
        volume->cluster_count = clusters;
    }
    // Copies without a bounds check, so the bytes must fit between offset and the end of disk.
    void put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    // Gives the volume its source, which nothing can be read without. The tests call it after
    // their last put; mft_runs and mft_data_size can still be set afterwards.
    void seal() { volume->source = test::memory_source(disk); }
};

TEST(ReadNonresident, HolesShortReadsAndThePastTheEnd) {
    MemoryVolume m(8);
    std::vector<std::uint8_t> pattern(8192);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);
    m.put(2 * 4096, pattern);
    m.seal();
    // These runs map file clusters 0 to 6 as disk cluster 2, a hole, disk cluster 3, then disk
    // clusters 7 to 10, of which the 8-cluster disk only has 7.
    const std::vector<DataRun> runs = {DataRun::real(2, 1), DataRun::hole(1), DataRun::real(3, 1), DataRun::real(7, 4)};
    // Filled with 0xEE so that the zeros checked below must have been written by the read.
    std::vector<std::uint8_t> out(7 * 4096, 0xEE);
    ASSERT_TRUE(read_nonresident(*m.volume, runs, 0, out));
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + 4096, out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 4096, out.begin() + 8192, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(pattern.begin() + 4096, pattern.end(), out.begin() + 8192));
    // Cluster 7 is the last of the source: the rest of that run and the part past all runs read as zeros.
    EXPECT_TRUE(std::all_of(out.begin() + 4 * 4096, out.end(), [](auto b) { return b == 0; }));
    // An offset inside a run.
    std::vector<std::uint8_t> mid(100);
    // Offset 8,202 falls 10 bytes into file cluster 2, which is disk cluster 3, hence byte 4,096 +
    // 10 of the pattern.
    ASSERT_TRUE(read_nonresident(*m.volume, runs, 8192 + 10, mid));
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(), pattern.begin() + 4096 + 10));
    // Lengths and offsets that overflow read as zeros, not as wrapped positions.
    const std::vector<DataRun> huge = {DataRun::real(INT64_MAX, UINT64_MAX), DataRun::real(2, 1)};
    std::vector<std::uint8_t> z(64, 0xEE);
    ASSERT_TRUE(read_nonresident(*m.volume, huge, UINT64_MAX - 10, z));
    EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](auto b) { return b == 0; }));
}

// Returns the on-disk form, check values still in place, because the reading functions restore it
// themselves.
std::vector<std::uint8_t> named_record(const std::string& name) {
    RecordBuilder b;
    b.resident(0x30, name_attr(name, 1));
    return b.finish();
}

TEST(ReadMftRecord, LimitsFixupsAndRefusals) {
    MemoryVolume m(16);
    for (int n = 0; n < 16; ++n) m.put(4096 + 1024 * n, named_record("r" + std::to_string(n)));
    auto broken = named_record("roto");
    // Damages the check value of the second stride, so record 3 is refused as damaged, not as
    // absent.
    broken[1022] ^= 0xFF;
    m.put(4096 + 1024 * 3, broken);
    RecordBuilder ext;
    ext.base_reference(12);
    m.put(4096 + 1024 * 2, ext.finish());
    m.seal();
    // One cluster holds records 0 to 3 only, though the disk has sixteen of them in clusters 1 to
    // 4.
    m.volume->mft_runs = {DataRun::real(1, 1)};
    m.volume->mft_data_size = 4096;  // four records, but the first sixteen are always readable

    EXPECT_EQ(read_mft_record(*m.volume, 1)->name, "r1");
    // Within the sixteen-record allowance record 10 is read: past the MFT's
    // runs it reads as zeros, which no fixup accepts.
    EXPECT_EQ(read_mft_record(*m.volume, 10).error(), RecoverError::bad_format("registro 10 dañado"));
    EXPECT_EQ(read_mft_record(*m.volume, 3).error(), RecoverError::bad_format("registro 3 dañado"));
    EXPECT_EQ(read_mft_record(*m.volume, 2).error(), RecoverError::not_found("registro 2"));
    EXPECT_EQ(read_mft_record(*m.volume, 16).error(), RecoverError::not_found("registro 16"));
    // Multiplying this number by the record size would wrap round to a valid-looking offset, so
    // the limit has to be checked on the number itself.
    EXPECT_EQ(read_mft_record(*m.volume, UINT64_MAX).error(), RecoverError::not_found(fmt::format("registro {}", UINT64_MAX)));
    // With four clusters mapped, record 10 lies at file offset 10,240, in disk cluster 3. The data
    // size still says four records, so it is the allowance that lets it through.
    m.volume->mft_runs = {DataRun::real(1, 4)};
    EXPECT_EQ(read_mft_record(*m.volume, 10)->name, "r10");
}


TEST(MftBatches, EveryRecordOnceWhateverTheBatchSizeAndWorkers) {
    MemoryVolume m(16);
    for (int n = 0; n < 40; ++n) m.put(4096 + 1024 * n, named_record("r" + std::to_string(n)));
    m.seal();
    // The runs place records 0 to 23 in the first extent, 24 to 27 in the hole and 28 onwards in
    // the second extent. The hole's records read as zeros but must be delivered too, or the
    // numbering after them would shift.
    m.volume->mft_runs = {DataRun::real(1, 6), DataRun::hole(1), DataRun::real(7, 3)};
    m.volume->mft_data_size = 37 * 1024;  // the last batch ends inside a cluster, after the hole
    std::vector<std::uint8_t> whole(37 * 1024);
    ASSERT_TRUE(read_nonresident(*m.volume, m.volume->mft_runs, 0, whole));
    struct Case {
        std::size_t batch;
        unsigned workers;
    };
    // Whole clusters, one record, a size that is no multiple of a record, everything at once; one and several workers.
    const Case cases[] = {{4096, 1}, {1024, 1}, {3000, 1}, {1 << 20, 1}, {1024, 4}, {3000, 3}, {1 << 20, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.batch << " bytes, " << c.workers << " workers");
        std::mutex mutex;
        std::vector<std::uint8_t> seen(whole.size(), 0);
        std::vector<int> times(37, 0);
        std::uint64_t next = 0;
        bool in_order = true, workers_in_range = true;
        ASSERT_TRUE(for_each_mft_batch(*m.volume, [&](const MftBatch& b) {
            // Several workers may be in the callback at once, and they share next, times and seen.
            std::lock_guard lock(mutex);
            in_order = in_order && b.first_record == next;
            next = b.first_record + b.bytes.size() / 1024;
            workers_in_range = workers_in_range && b.worker < c.workers;
            EXPECT_EQ(b.bytes.size() % 1024, 0u);
            for (std::size_t k = 0; k < b.bytes.size() / 1024; ++k) ++times[b.first_record + k];
            // Each batch is placed by its record number, so the comparison with whole holds in any
            // order of arrival. That only works because a batch holds whole records, even for a
            // requested size of 3,000.
            std::copy(b.bytes.begin(), b.bytes.end(), seen.begin() + static_cast<std::ptrdiff_t>(b.first_record * 1024));
            return true;
        }, {c.batch, c.workers}));
        // Only a single worker promises ascending batches; with several, next is updated in order
        // of arrival.
        if (c.workers == 1) EXPECT_TRUE(in_order);
        EXPECT_TRUE(workers_in_range);
        EXPECT_TRUE(std::all_of(times.begin(), times.end(), [](int t) { return t == 1; }));
        EXPECT_EQ(seen, whole);
    }
}

TEST(MftBatches, StoppingEarlyEndsTheReadWithoutAnError) {
    MemoryVolume m(64);
    m.seal();
    m.volume->mft_runs = {DataRun::real(0, 64)};
    m.volume->mft_data_size = 64 * 4096;
    int calls = 0;
    // The third call returns false, which counts as a wanted stop: 3 of the 64 batches are handed
    // out and the result is still a success.
    EXPECT_TRUE(for_each_mft_batch(*m.volume, [&](const MftBatch&) { return ++calls < 3; }, {4096, 1}));
    EXPECT_EQ(calls, 3);
    // Several workers: each stops after the batch it holds.
    std::atomic<int> seen = 0;
    EXPECT_TRUE(for_each_mft_batch(*m.volume, [&](const MftBatch&) { return ++seen < 3; }, {4096, 4}));
    // When the third call asks to stop, the other three workers may each still deliver one batch,
    // hence at most 6.
    EXPECT_LE(seen.load(), 3 + 3);
}

}  // namespace
}  // namespace vd::recover
