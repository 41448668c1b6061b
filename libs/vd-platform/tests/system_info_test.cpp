/*
 * Checks the host readers in two ways. The parsers for memory, CPU, mount and architecture data
 * get fixed texts or codes with known answers, so those tests do not depend on the machine. The
 * HostFacts tests then read the running system, where exact figures are unknown, and settle for
 * relations that must hold, such as available memory not above the total. Table rows are compared
 * with EXPECT, so a failing row is reported and the later ones still run.
 */
#include "vd/platform/system_info.hpp"
#include "vd/test/temp_dir.hpp"

#include "vd/platform/wide_text.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <utility>
#include <string>
#include <vector>

using namespace vd::platform;

namespace {

TEST(Meminfo, FiguresInBytes) {
    struct Case {
        std::string_view text;
        std::optional<MemoryInfo> expected;
    };
    // The expected figures are total, available, swap total and swap free, in bytes.
    // 18014398509481984 kB is the smallest figure that overflows: 2^54 * 2^10 is 2^64, one past
    // UINT64_MAX.
    const std::vector<Case> cases = {
        {"MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:   8000 kB\nSwapTotal: 4000 kB\nSwapFree: 1000 kB\n",
         MemoryInfo{16000 * 1024, 8000 * 1024, 4000 * 1024, 1000 * 1024}},
        // Old kernels: free + buffers + cached stands in for the available figure.
        {"MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n", MemoryInfo{102400, 35 * 1024, 0, 0}},
        // Figures never exceed their totals; an overflowing kB figure saturates.
        {"MemTotal: 18446744073709551615 kB\nMemAvailable: 18446744073709551615 kB\n",
         MemoryInfo{UINT64_MAX, UINT64_MAX, 0, 0}},
        {"MemTotal: 10 kB\nMemAvailable: 20 kB\nSwapTotal: 1 kB\nSwapFree: 2 kB\n", MemoryInfo{10240, 10240, 1024, 1024}},
        {"MemTotal:       16318480 kB\nMemFree: 1 kB\nMemAvailable:   8159240 kB\n",
         MemoryInfo{16318480ull * 1024, 8159240ull * 1024, 0, 0}},
        {"MemTotal: 18014398509481984 kB\n", MemoryInfo{UINT64_MAX, 0, 0, 0}},
        // A figure too large to read, or no figure at all, is no total.
        {"MemTotal: 99999999999999999999 kB\nMemTotal: x\n", std::nullopt},
        {"MemFree: 10 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_meminfo(c.text), c.expected) << c.text;
}

TEST(CpuTimes, LoadBetweenTwoReadings) {
    // The figures add up to 1000; the fourth and fifth (idle and waiting for I/O) do not count as
    // busy, so busy is 1000 - 700 - 100 = 200.
    auto a = parse_cpu_times("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
    auto b = parse_cpu_times("cpu  200 0 200 850 150 0 0 0 0 0\n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (CpuTimes{200, 1000}));
    // The second reading is 400 busy of 1400, so between the two 200 of 400 were busy: 50 %.
    EXPECT_FLOAT_EQ(cpu_usage_between(*a, *b), 50.0f);
    EXPECT_EQ(cpu_usage_between(*a, *a), 0.0f) << "no time passed";
    EXPECT_EQ(cpu_usage_between(*b, *a), 0.0f) << "counters going back";
    // A per-core line does not stand in for the summary line, and too few figures or a non-number
    // void the whole reading.
    EXPECT_FALSE(parse_cpu_times("cpu0 1 2 3 4\n"));
    EXPECT_FALSE(parse_cpu_times("cpu  1 2\n"));
    EXPECT_FALSE(parse_cpu_times("cpu  1 x 3 4\n"));
}

TEST(CpuInfo, BrandAndCountOfTheListedProcessors) {
    struct Case {
        std::string_view text;
        CpuInfo expected;
    };
    // The count follows the "processor" lines, while the brand is the first model found, trimmed.
    // A name made of blanks counts as no name.
    const std::vector<Case> cases = {
        {"processor\t: 0\nmodel name\t: AMD Ryzen 7  \nprocessor\t: 1\nmodel name\t: other\n", {"AMD Ryzen 7", 2}},
        {"processor\t: 0\ncpu model\t: MIPS 24Kc\n", {"MIPS 24Kc", 1}},
        {"processor\t: 0\nmodel name\t:   \n", {std::nullopt, 1}},
        {"", {std::nullopt, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cpuinfo(c.text), c.expected) << c.text;
}

TEST(MountInfo, FileSystemOfTheLongestMountHoldingAPath) {
    // \040 is the octal escape for a space in a mount path. The second line has an optional field,
    // shared:1, before the lone dash, so the type has to be found from the dash and not by a fixed
    // column.
    const char* mountinfo =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 8:2 / /mnt/win rw shared:1 - ntfs3 /dev/sda2 rw\n"
        "31 22 8:3 / /mnt/my\\040usb rw - vfat /dev/sdb1 rw\n";
    // /mnt/winx begins with the letters of /mnt/win but is another component, so it falls back to
    // the root mount, ext4.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/mnt/win", "ntfs3"}, {"/mnt/win/Windows", "ntfs3"}, {"/mnt/winx", "ext4"}, {"/mnt/my usb", "vfat"}};
    for (auto [path, type] : cases) EXPECT_EQ(mount_fs_type(mountinfo, path), type) << path;
    EXPECT_EQ(mount_fs_type("", "/"), std::nullopt);
    EXPECT_EQ(fs_display_name("ntfs3"), "NTFS");
    EXPECT_EQ(fs_display_name("ext4"), "ext4");
}

TEST(Arch, CodesOfMachineNamesAndNamesOfCodes) {
    // Names go to a code and back, so aliases meet in one name. riscv64 and the empty name end as
    // x86_64, the fallback.
    const std::pair<std::string_view, std::string_view> machines[] = {
        {"x86_64", "x86_64"}, {"amd64", "x86_64"}, {"i686", "x86"}, {"i386", "x86"},   {"x86", "x86"},
        {"aarch64", "arm64"}, {"aarch64_be", "arm64"}, {"armv7l", "arm"}, {"ia64", "ia64"}, {"mips64", "mips"},
        {"ppc64le", "powerpc"}, {"alpha", "alpha"}, {"riscv64", "x86_64"}, {"", "x86_64"},
    };
    for (auto [m, name] : machines) EXPECT_EQ(arch_name(arch_code(m)), name) << m;
    const std::pair<std::uint16_t, std::string_view> codes[] = {
        {0, "x86"}, {1, "mips"}, {2, "alpha"}, {3, "powerpc"}, {5, "arm"}, {13, "arm"}, {6, "ia64"},
        {7, "alpha64"}, {10, "ia32"}, {14, "ia32"}, {12, "arm64"}, {9, "x86_64"}, {4, "x86_64"}, {0xFFFF, "x86_64"},
    };
    for (const auto& [code, name] : codes) EXPECT_EQ(arch_name(code), name) << code;
}

TEST(HostFacts, LiveFiguresAreSane) {
    SystemReader reader;
    reader.refresh_memory();
    reader.refresh_cpu();
    EXPECT_GT(reader.memory().total, 0u);
    EXPECT_LE(reader.memory().available, reader.memory().total);
    EXPECT_GE(reader.cpu_count(), 1u);
    EXPECT_EQ(reader.cpu_percent(), 0.0f) << "one reading measures nothing";
    EXPECT_GT(uptime_ms(), 0u);
    EXPECT_TRUE(boot_time_secs().has_value());
    EXPECT_FALSE(host_arch().empty());
    auto name = host_name();
    if (name) {
        EXPECT_EQ(*name, std::string(trim_white_space(*name)));
    }
    EXPECT_TRUE(read_small_file("/proc/self/status").has_value());
    // Content over the limit gives no value at all, not its first 8 bytes.
    EXPECT_FALSE(read_small_file("/proc/self/status", 8)) << "larger than the limit";
    EXPECT_FALSE(read_small_file("/nonexistent/file"));
}

TEST(HostFacts, SpaceOfEachMappedDrive) {
    const vd::test::TempDir folder{"vd-space"};
    const std::string dir = folder.path().string();
    // C and E point to the same folder and still get an entry each.
    auto map = DriveMap::parse("C=" + dir + ",E=" + dir + ":removable,F=" + dir + "/missing");
    ASSERT_TRUE(map) << map.error().message;
    auto spaces = drive_spaces(*map);
    ASSERT_EQ(spaces.size(), 2u) << "a drive whose root is missing is left out";
    EXPECT_EQ(spaces[0].letter, 'C');
    EXPECT_EQ(spaces[1].letter, 'E');
    EXPECT_EQ(spaces[1].type, DriveType::removable);
    EXPECT_GT(spaces[0].total, 0u);
    EXPECT_LE(spaces[0].free, spaces[0].total);
    std::filesystem::remove_all(dir);
}

}  // namespace
