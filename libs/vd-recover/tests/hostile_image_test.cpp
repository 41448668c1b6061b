// Real NTFS images from mkntfs, patched by the test into what a hostile disk
// could hold: sizes that no runlist and no volume can back. Every size read
// from a record is bounded by what holds it.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "disk_tools.hpp"
#include "scan_image.hpp"
#include "vd/recover/mft_scan.hpp"
#include "vd/recover/ntfs.hpp"
#include "vd/recover/restore.hpp"
#include "vd/recover/scan_job.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::recover {
namespace {

namespace fs = std::filesystem;
using test::run_tool;

template <class T>
T get(const std::string& b, std::size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
template <class T>
std::string bytes_of(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// A fresh 8 MiB volume and where its structures lie, read the way any NTFS
// reader would.
struct Volume {
    vd::test::TempDir dir;
    fs::path path = dir.path() / "ntfs.img";
    std::uint64_t cluster = 0;
    std::uint64_t mft = 0;
    std::uint64_t record = 0;

    bool make() {
        test::make_sparse(path, 8ull << 20);
        if (run_tool({"mkntfs", "-F", "-q", "-f", path.string()}).exit_code != 0) return false;
        const std::string boot = test::read_file(path).substr(0, 512);
        cluster = std::uint64_t(get<std::uint16_t>(boot, 0x0B)) * std::uint8_t(boot[0x0D]);
        mft = get<std::uint64_t>(boot, 0x30) * cluster;
        const auto raw = static_cast<std::int8_t>(boot[0x40]);
        record = raw > 0 ? raw * cluster : 1ull << -raw;
        return true;
    }
    std::uint64_t record_at(std::uint64_t n) const { return mft + n * record; }
    std::string read_record(std::uint64_t n) const { return test::read_file(path).substr(record_at(n), record); }
    // The offset inside record `n` of its unnamed $DATA attribute.
    std::size_t data_attribute(const std::string& rec) const {
        for (std::size_t a = get<std::uint16_t>(rec, 0x14); a + 8 <= rec.size();) {
            const auto type = get<std::uint32_t>(rec, a);
            if (type == 0xFFFFFFFF) break;
            if (type == 0x80) return a;
            a += get<std::uint32_t>(rec, a + 4);
        }
        ADD_FAILURE() << "no $DATA attribute";
        return 0;
    }
    // Patches bytes of record `n`; the sector ends hold the update sequence and stay.
    void patch(std::uint64_t n, std::size_t at, const std::string& bytes) const {
        for (std::size_t i = at; i < at + bytes.size(); ++i) ASSERT_NE(i % 512, 510u) << i;
        test::patch_file(path, record_at(n) + at, bytes);
    }
};

using test::open_image_file;
using test::scan_image;
using test::Scanned;

TEST(HostileImage, AnMftThatClaimsMoreThanItsRunsIsReadAsFarAsTheyGo) {
    VD_REQUIRE_TOOLS("mkntfs");
    for (const std::uint64_t claim : {1ull << 50, 1ull << 62, ~0ull}) {
        SCOPED_TRACE(claim);
        Volume v;
        ASSERT_TRUE(v.make());
        const std::string rec = v.read_record(0);
        const std::size_t data = v.data_attribute(rec);
        const std::uint64_t allocated = get<std::uint64_t>(rec, data + 40);
        // Allocated, data and initialised size all claim it.
        v.patch(0, data + 40, bytes_of(claim) + bytes_of(claim) + bytes_of(claim));

        auto volume = open_ntfs_volume(open_image_file(v.path), 0);
        ASSERT_TRUE(volume) << volume.error().text;
        ASSERT_EQ((*volume)->mft_data_size, allocated);

        // The scan walks those records and no more, and ends.
        const Scanned s = scan_image(v.path);
        const auto status = s.state->status();
        EXPECT_EQ(status.phase, ipc::RecoverPhase::done) << status.message;
        EXPECT_EQ(status.total, allocated / v.record);
    }
}

// A deleted file of 4 EiB in one sparse run: more than its volume holds.
TEST(HostileImage, AFileLargerThanItsVolumeIsNotIntactAndRestoresWhatItsVolumeHolds) {
    VD_REQUIRE_TOOLS("mkntfs");
    Volume v;
    ASSERT_TRUE(v.make());
    // Record 26 becomes a deleted copy of $UpCase (record 10) whose data claims 2^62 bytes.
    constexpr std::uint64_t n = 26;
    test::patch_file(v.path, v.record_at(n), v.read_record(10));
    const std::string rec = v.read_record(n);
    const std::size_t data = v.data_attribute(rec);
    ASSERT_EQ(rec[data + 8], 1) << "non-resident";
    const std::size_t runs = data + get<std::uint16_t>(rec, data + 32);
    ASSERT_GE(data + get<std::uint32_t>(rec, data + 4), runs + 8) << "room for the run";
    constexpr std::uint64_t size = 1ull << 62;
    // As many clusters as six length bytes hold: far more than the volume, fewer than the size.
    constexpr std::uint64_t clusters = (1ull << 48) - 1;
    v.patch(n, 0x16, bytes_of(std::uint16_t{0}));  // not in use
    v.patch(n, 0x2C, bytes_of(std::uint32_t{n}));
    v.patch(n, data + 24, bytes_of(clusters - 1));  // last VCN
    v.patch(n, data + 40, bytes_of(size) + bytes_of(size) + bytes_of(size));
    // One sparse run: a header of 6 length bytes and no offset, then the end.
    v.patch(n, runs, std::string(1, '\x06') + bytes_of(clusters).substr(0, 6) + std::string(1, '\0'));

    const Scanned s = scan_image(v.path);
    ASSERT_TRUE(s.scan);
    const auto found = std::find_if(s.scan->items.begin(), s.scan->items.end(),
                                    [&](const ipc::RecoverItem& i) { return i.id == "d26"; });
    ASSERT_NE(found, s.scan->items.end());
    EXPECT_EQ(found->size, size);
    EXPECT_NE(found->health, "good");
    EXPECT_EQ(found->intact_pct, 0);

    vd::test::TempDir dest;
    auto drives = platform::DriveMap::from_list({{'D', dest.path().string()}});
    ASSERT_TRUE(drives);
    ASSERT_TRUE(start_recover_restore(s.state, *drives, platform::DeviceMap{}, {found->id}, "D:\\", false, {}));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);  // bounds a hang only
    while (s.state->busy() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    const auto status = s.state->status();
    ASSERT_EQ(status.phase, ipc::RecoverPhase::done) << status.message;
    ASSERT_TRUE(status.restore);
    ASSERT_EQ(status.restore->files.size(), 1u);
    EXPECT_LE(status.restore->files[0].size, 8ull << 20);
    EXPECT_LE(status.restore->bytes, 8ull << 20);
    std::uint64_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest.path()))
        if (e.is_regular_file()) written += e.file_size();
    EXPECT_LE(written, 8ull << 20);
}

}  // namespace
}  // namespace vd::recover
