// NTFS images made by mkntfs and filled by ntfscp, read by our reader and by
// The Sleuth Kit: the geometry must agree with fsstat and every MFT record's
// names, sizes and runs with istat and fls.

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "disk_tools.hpp"
#include "vd/test/temp_dir.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/ntfs.hpp"

namespace vd::recover {

// Runs in failure messages, for gtest.
void PrintTo(const DataRun& r, std::ostream* os) {
    // A hole has no clusters on disk, so only its length is printed.
    if (r.sparse)
        *os << "hueco de " << r.length;
    else
        *os << r.length << " desde " << r.first_cluster;
}

namespace {

using test::run_tool;

struct Geometry {
    std::uint32_t sector;
    std::uint32_t cluster;
    std::uint64_t image_size;
};

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// What istat says about one record.
struct TskRecord {
    bool allocated = false;
    std::uint16_t sequence = 0;
    struct Name {
        std::string name;
        std::uint64_t parent = 0;
        std::uint16_t parent_sequence = 0;
    };
    std::vector<Name> names;
    // Stays empty when istat prints no modification line or its text does not parse.
    std::optional<std::int64_t> modified;
    bool has_data = false;  // an unnamed $DATA
    bool resident = false;
    std::uint64_t size = 0;
    std::vector<DataRun> runs;
};

// The text is read as UTC, because timegm applies no local zone; istat's output has to be in UTC
// for the comparison to hold. Whatever follows the seconds is ignored.
std::optional<std::int64_t> parse_tsk_time(const std::string& text) {
    std::tm tm{};
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm));
}

// Reads the output line by line with two pieces of state: the attribute section the line belongs
// to, and whether the last attribute listed was the unnamed $DATA. The run lines carry no
// attribute name of their own, so that second flag alone decides whose runs they are.
TskRecord parse_istat(const std::string& out) {
    TskRecord r;
    std::istringstream in(out);
    std::string line, section;
    bool in_data = false;
    const std::regex entry_re(R"(^Entry: \d+\s+Sequence: (\d+))");
    const std::regex parent_re(R"(^Parent MFT Entry: (\d+)\s+Sequence: (\d+))");
    const std::regex type_re(R"(^Type: (\S+) \((\d+)-\d+\)\s+Name: (.*?)\s+(Resident|Non-Resident)(.*?)\s+size: (\d+))");
    const std::regex run_re(R"(^\s+Starting address: (\d+|X), length: (\d+))");
    std::smatch m;
    while (std::getline(in, line)) {
        // A blank line closes the section, so a later "Name: " line elsewhere is not taken for a
        // file name.
        if (line.empty()) {
            section.clear();
            continue;
        }
        if (line.back() == ':' && line.find("Attribute Values") != std::string::npos) {
            section = line;
            continue;
        }
        // The whole line has to match; a longer line that merely contains these words does not
        // mark the record as allocated.
        if (line == "Allocated File" || line == "Allocated Directory") r.allocated = true;
        if (std::regex_search(line, m, entry_re)) r.sequence = static_cast<std::uint16_t>(std::stoul(m[1]));
        if (section.starts_with("$FILE_NAME")) {
            if (line.starts_with("Name: ")) r.names.push_back({line.substr(6)});
            // The parent line follows its name, so it completes the name added last. A record can
            // have several names, each with its own parent.
            if (std::regex_search(line, m, parent_re) && !r.names.empty()) {
                r.names.back().parent = std::stoull(m[1]);
                r.names.back().parent_sequence = static_cast<std::uint16_t>(std::stoul(m[2]));
            }
        }
        if (section.starts_with("$STANDARD_INFORMATION") && line.starts_with("File Modified:\t"))
            r.modified = parse_tsk_time(line.substr(15));
        if (std::regex_search(line, m, type_re)) {
            // 128 is 0x80, the $DATA type, and "N/A" is how istat shows an attribute without a
            // name. Any other attribute line, a named stream included, switches the flag off so
            // that its runs are not collected.
            in_data = m[2] == "128" && m[3] == "N/A";
            if (in_data) {
                r.has_data = true;
                r.resident = m[4] == "Resident";
                r.size = std::stoull(m[6]);
                r.runs.clear();
            }
            continue;
        }
        if (in_data && std::regex_search(line, m, run_re)) {
            const std::uint64_t length = std::stoull(m[2]);
            // An address of X marks a hole; a number is the first cluster of a real run.
            if (m[1] == "X")
                r.runs.push_back(DataRun::hole(length));
            else
                r.runs.push_back(DataRun::real(static_cast<std::int64_t>(std::stoll(m[1])), length));
        }
    }
    return r;
}

// Adjacent runs that continue each other are one extent to both readers.
std::vector<DataRun> merged(std::vector<DataRun> runs) {
    // Both sides of a comparison go through this, so a different split of the same extent is no
    // mismatch. Two clusters at 10 followed by three at 12 become five at 10. A hole joins only a
    // hole, and runs of length zero vanish, since they would otherwise keep two neighbours apart.
    std::vector<DataRun> out;
    for (const DataRun& r : runs) {
        if (r.length == 0) continue;
        if (!out.empty() && out.back().sparse == r.sparse &&
            (r.sparse || out.back().first_cluster + static_cast<std::int64_t>(out.back().length) == r.first_cluster)) {
            out.back().length += r.length;
            continue;
        }
        out.push_back(r);
    }
    return out;
}

// Keeps the first clusters of a run list and shortens the run where the limit falls: runs of 4 and
// 4 cut to 6 become 4 and 2. A list shorter than the limit is left whole. The caller derives the
// limit from the data size, rounded up: 3,000,000 bytes in clusters of 4,096 need 733.
std::vector<DataRun> clipped(std::vector<DataRun> runs, std::uint64_t clusters) {
    std::vector<DataRun> out;
    for (DataRun r : runs) {
        if (clusters == 0) break;
        r.length = std::min(r.length, clusters);
        clusters -= r.length;
        out.push_back(r);
    }
    return out;
}

// Splits each line at its first ": " and skips lines without one. When a label appears twice the
// first value stays, because emplace does not overwrite. Looking up a missing label later gives an
// empty string, so the comparison fails with both values shown.
std::map<std::string, std::string> fsstat_fields(const std::string& out) {
    std::map<std::string, std::string> fields;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) fields.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return fields;
}

// Carries no state; it exists so that the test body can run once per geometry.
class NtfsImageTest : public ::testing::TestWithParam<Geometry> {};

// All changes to the image come first: format, copy the files in, grow one of them. Only then is
// it opened with our reader, so nothing the reader has loaded can be out of date. The checks then
// go from the volume's geometry to each MFT record and finally to the contents of the files. The
// tools act as the reference throughout, except for the contents, which are compared with the
// bytes that were copied in.
TEST_P(NtfsImageTest, AgreesWithTheSleuthKit) {
    VD_REQUIRE_TOOLS("mkntfs", "ntfscp", "ntfsfallocate", "ntfstruncate", "fsstat", "istat", "fls");
    const Geometry g = GetParam();
    vd::test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto image = dir.path() / "ntfs.img";
    test::make_sparse(image, g.image_size);
    // The image is a plain file, so mkntfs is forced with -F and told the sector size, start and
    // disk geometry it would otherwise ask a device for.
    auto made = run_tool({"mkntfs", "-F", "-q", "-f", "-s", std::to_string(g.sector), "-c", std::to_string(g.cluster),
                          "-p", "0", "-H", "0", "-S", "0", "-L", "Pruebas", image.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    // Resident, non-resident, empty, non-ASCII and long names, and a file made
    // fragmented and sparse by growing it after another file took its neighbour.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"año.txt", "hola\n"},
        {"vacío", ""},
        {"grande.bin", random_bytes(100'000, 1)},
        {"a.bin", random_bytes(5'000, 2)},
        {"b.bin", random_bytes(7'000, 3)},
        {std::string(120, 'n') + ".dat", random_bytes(1'500, 4)},
        {"日本語 ñ €.txt", random_bytes(300, 5)},
    };
    for (const auto& [name, bytes] : files) {
        // One scratch file is overwritten for each copy; the name inside the volume comes from the
        // last ntfscp argument.
        test::write_file(dir.path() / "src", bytes);
        auto cp = run_tool({"ntfscp", "-q", image.string(), (dir.path() / "src").string(), name});
        ASSERT_EQ(cp.exit_code, 0) << name << ": " << cp.err;
    }
    // ntfsfallocate 2022.10 crashes on 64 KiB clusters, where one cluster holds the file anyway.
    if (g.cluster <= 4096)
        ASSERT_EQ(run_tool({"ntfsfallocate", "-l", std::to_string(12 * g.cluster), image.string(), "a.bin"}).exit_code, 0);
    // 67 is the record of a.bin: the copied files take records from 64 on in list order, and a.bin
    // has index 3. Reordering the list, or adding a file ahead of it, would grow a different file.
    // This also has to run after b.bin is copied, so that the neighbouring clusters are already
    // taken.
    ASSERT_EQ(run_tool({"ntfstruncate", image.string(), "67", "0x80", "", "3000000"}).exit_code, 0);

    // The temporary folder plays the part of drive D, so the image is opened through a Windows
    // path as a user would give it.
    auto drives = platform::DriveMap::from_list({platform::Drive{'D', dir.path().string(), platform::DriveType::fixed}});
    ASSERT_TRUE(drives);
    auto source = open_image(*drives, "D:\\NTFS.IMG");  // Windows names ignore case
    ASSERT_TRUE(source) << fmt_recover_error(source.error());
    // Offset 0, because the image is a bare volume with no partition table before it.
    auto opened = open_ntfs_volume(*source, 0);
    ASSERT_TRUE(opened) << fmt_recover_error(opened.error());
    const NtfsVolume& v = **opened;

    auto stat = run_tool({"fsstat", image.string()});
    ASSERT_EQ(stat.exit_code, 0) << stat.err;
    auto fields = fsstat_fields(stat.out);
    EXPECT_EQ(fields["File System Type"], "NTFS");
    EXPECT_EQ(fields["Sector Size"], std::to_string(v.bytes_per_sector));
    EXPECT_EQ(fields["Cluster Size"], std::to_string(v.cluster_size));
    EXPECT_EQ(fields["Size of MFT Entries"], std::to_string(v.record_size) + " bytes");
    // The range is inclusive, so it ends one below the cluster count.
    EXPECT_EQ(fields["Total Cluster Range"], "0 - " + std::to_string(v.cluster_count - 1));
    ASSERT_FALSE(v.mft_runs.empty());
    EXPECT_EQ(fields["First Cluster of MFT"], std::to_string(v.mft_runs.front().first_cluster));
    ASSERT_TRUE(v.bitmap);
    // The bitmap is stored in whole bytes and may be padded, so it can hold more bits than there
    // are clusters, but not fewer.
    EXPECT_GE(v.bitmap->size() * 8, v.cluster_count);

    // Every record of the MFT.
    const std::uint64_t records = v.mft_data_size / v.record_size;
    ASSERT_GE(records, 64u + files.size());
    std::size_t compared_names = 0;
    for (std::uint64_t n = 0; n < records; ++n) {
        SCOPED_TRACE("registro " + std::to_string(n));
        auto ours = read_mft_record(v, n);
        // -r makes istat list runs as start and length, the form parse_istat expects, in place of
        // single cluster addresses.
        auto istat = run_tool({"istat", "-r", image.string(), std::to_string(n)});
        ASSERT_EQ(istat.exit_code, 0) << istat.err;
        const TskRecord tsk = parse_istat(istat.out);
        if (!ours) {
            // A record that is not a FILE record has nothing TSK could show.
            EXPECT_FALSE(tsk.allocated);
            EXPECT_TRUE(tsk.names.empty());
            EXPECT_FALSE(tsk.has_data);
            continue;
        }
        const FileRecord& r = *ours;
        EXPECT_EQ(r.in_use, tsk.allocated);
        EXPECT_EQ(r.sequence, tsk.sequence);
        if (tsk.names.empty()) {
            EXPECT_EQ(r.name, "");
        } else {
            // Our reader keeps one name per record while istat lists them all, so ours must be
            // among them, and the parent is compared with that same name's parent.
            ++compared_names;
            const auto it = std::find_if(tsk.names.begin(), tsk.names.end(),
                                         [&](const TskRecord::Name& t) { return t.name == r.name; });
            ASSERT_NE(it, tsk.names.end()) << "nombre " << r.name;
            EXPECT_EQ(r.parent_record, it->parent);
            EXPECT_EQ(r.parent_sequence, it->parent_sequence);
        }
        // A zero stamp (ntfs-3g clears those of $MFT) has no time for us; TSK
        // shows some date for it, never today's.
        const std::int64_t now = std::time(nullptr);
        // The image was made moments ago, so a real stamp lies within a day of now. Outside that
        // window our reader is expected to report no time at all.
        if (tsk.modified && *tsk.modified > now - 86400 && *tsk.modified < now + 86400)
            EXPECT_EQ(r.mtime, tsk.modified);
        else
            EXPECT_EQ(r.mtime, std::nullopt);
        if (!tsk.has_data) {
            EXPECT_TRUE(std::holds_alternative<NoData>(r.data));
        } else if (tsk.resident) {
            // The kind of data is asserted before std::get, which would throw on the wrong
            // alternative and end the test without a useful message.
            ASSERT_TRUE(std::holds_alternative<ResidentData>(r.data));
            EXPECT_EQ(r.data_size, tsk.size);
            EXPECT_EQ(std::get<ResidentData>(r.data).bytes.size(), tsk.size);
        } else {
            ASSERT_TRUE(std::holds_alternative<RunData>(r.data));
            EXPECT_EQ(r.data_size, tsk.size);
            // TSK shows the runs only as far as the data's size reaches.
            EXPECT_EQ(clipped(merged(std::get<RunData>(r.data).runs), (r.data_size + v.cluster_size - 1) / v.cluster_size),
                      merged(tsk.runs));
        }
    }
    // Records 0 to 11, the three files of $Extend, and ours.
    EXPECT_GE(compared_names, 15u + files.size());

    // fls names every file of the root folder; the records give the same names,
    // and the data read through the runs is the file's bytes.
    auto fls = run_tool({"fls", "-p", image.string()});
    ASSERT_EQ(fls.exit_code, 0) << fls.err;
    const std::regex fls_re(R"(^r/r (\d+)-128-\d+:\t(.*)$)");
    std::map<std::string, std::uint64_t> by_name;
    std::istringstream lines(fls.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // Named streams appear as "file:stream" and are skipped; otherwise they would be listed
        // beside the files themselves.
        if (std::regex_match(line, m, fls_re) && m[2].str().find(':') == std::string::npos)
            by_name[m[2]] = std::stoull(m[1]);
    }
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        // Checked before the lookup below, since operator[] would insert a missing name with value
        // 0 and the test would go on to read record 0.
        ASSERT_TRUE(by_name.count(name));
        auto r = read_mft_record(v, by_name[name]);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->name, name);
        if (name == "a.bin") continue;  // grown and made sparse above
        std::string read(bytes.size(), '\0');
        // Resident data replaces the buffer, so a wrong length shows up as a difference too. Run
        // data is read into a buffer already sized to the source file. An empty file with neither
        // kind leaves the buffer empty, which is also right.
        if (const auto* res = std::get_if<ResidentData>(&r->data)) {
            read.assign(res->bytes.begin(), res->bytes.end());
        } else if (const auto* runs = std::get_if<RunData>(&r->data)) {
            ASSERT_TRUE(read_nonresident(v, runs->runs, 0,
                                         {reinterpret_cast<std::uint8_t*>(read.data()), read.size()}));
        }
        EXPECT_TRUE(read == bytes);
    }
    // The grown file: its first 5,000 bytes, then zeros through the hole.
    auto grown = read_mft_record(v, by_name["a.bin"]);
    ASSERT_TRUE(grown);
    const auto* runs = std::get_if<RunData>(&grown->data);
    ASSERT_TRUE(runs);
    EXPECT_EQ(grown->data_size, 3'000'000u);
    // The growth to 3,000,000 bytes must have left a hole; without one, the read below would not
    // exercise sparse runs.
    EXPECT_TRUE(std::any_of(runs->runs.begin(), runs->runs.end(), [](const DataRun& r) { return r.sparse; }));
    std::vector<std::uint8_t> all(3'000'000);
    ASSERT_TRUE(read_nonresident(v, runs->runs, 0, all));
    // files[3] is a.bin, and the comparison covers its original 5,000 bytes, which growing the
    // file must not have disturbed.
    EXPECT_TRUE(std::equal(files[3].second.begin(), files[3].second.end(), reinterpret_cast<const char*>(all.data())));
}

// Clusters range from a single sector to 16 sectors, with both 512- and 4,096-byte sectors, so
// code that mixes up the two units fails in at least one case.
INSTANTIATE_TEST_SUITE_P(Geometries, NtfsImageTest,
                         ::testing::Values(Geometry{512, 512, 8 << 20}, Geometry{512, 1024, 8 << 20},
                                           Geometry{512, 2048, 8 << 20}, Geometry{512, 4096, 16 << 20},
                                           Geometry{4096, 4096, 16 << 20}, Geometry{4096, 65536, 32 << 20}),
                         [](const auto& info) {
                             // Gives names such as s512_c4096. Test names may hold only letters,
                             // digits and underscores, and each must be unique.
                             return "s" + std::to_string(info.param.sector) + "_c" + std::to_string(info.param.cluster);
                         });

}  // namespace
}  // namespace vd::recover
