#include "vd/platform/system_info.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace vd::platform;

namespace {

TEST(Meminfo, FiguresInBytes) {
    struct Case {
        std::string_view text;
        std::optional<MemoryInfo> expected;
    };
    const std::vector<Case> cases = {
        {"MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:   8000 kB\nSwapTotal: 4000 kB\nSwapFree: 1000 kB\n",
         MemoryInfo{16000 * 1024, 8000 * 1024, 4000 * 1024, 1000 * 1024}},
        // Old kernels: free + buffers + cached stands in for the available figure.
        {"MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n", MemoryInfo{102400, 35 * 1024, 0, 0}},
        // Figures never exceed their totals; an overflowing kB figure saturates.
        {"MemTotal: 18446744073709551615 kB\nMemAvailable: 18446744073709551615 kB\n",
         MemoryInfo{UINT64_MAX, UINT64_MAX, 0, 0}},
        {"MemTotal: 10 kB\nMemAvailable: 20 kB\nSwapTotal: 1 kB\nSwapFree: 2 kB\n", MemoryInfo{10240, 10240, 1024, 1024}},
        {"MemFree: 10 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_meminfo(c.text), c.expected) << c.text;
}

TEST(CpuTimes, LoadBetweenTwoReadings) {
    auto a = parse_cpu_times("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
    auto b = parse_cpu_times("cpu  200 0 200 850 150 0 0 0 0 0\n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (CpuTimes{200, 1000}));
    EXPECT_FLOAT_EQ(cpu_usage_between(*a, *b), 50.0f);
    EXPECT_EQ(cpu_usage_between(*a, *a), 0.0f) << "no time passed";
    EXPECT_EQ(cpu_usage_between(*b, *a), 0.0f) << "counters going back";
    EXPECT_FALSE(parse_cpu_times("cpu0 1 2 3 4\n"));
    EXPECT_FALSE(parse_cpu_times("cpu  1 2\n"));
    EXPECT_FALSE(parse_cpu_times("cpu  1 x 3 4\n"));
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
}

TEST(HostFacts, SpaceOfEachMappedDrive) {
    std::string dir = ::testing::TempDir() + "vd-space-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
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
