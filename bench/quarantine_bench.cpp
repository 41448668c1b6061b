// Quarantine speed, measured in one run beside its baselines:
//   put and restore of one file (512 MiB unless given in MiB as the first
//   argument) beside `cp --reflink=never` of the same file on the same disk,
//   with the process held to one, two and four of its cores in turn, cp
//   with it (goal: each at most 2x cp);
//   real-time protection from the write of a threat into a watched folder
//   to its alert (goal: under the 800 ms quiet period plus 300 ms).
// Every copy starts from the page cache, as cp's does.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "timing.hpp"
#include "vd/security/quarantine.hpp"
#include "vd/security/realtime.hpp"
#include "vd/security/token.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vd::bench::seconds_since;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quarantine_bench: %s\n", what.c_str());
    std::exit(1);
}

void make_file(const fs::path& path, std::size_t mib) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("no se pudo crear " + path.string());
    std::vector<unsigned char> chunk(1 << 20);
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (std::size_t m = 0; m < mib; ++m) {
        for (auto& b : chunk) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<unsigned char>(seed >> 56);
        }
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) die("escritura");
    }
    ::fsync(fd);
    ::close(fd);
}

double run_cp(const fs::path& from, const fs::path& to) {
    std::string cp = "cp", reflink = "--reflink=never", a = from.string(), b = to.string();
    char* argv[] = {cp.data(), reflink.data(), a.data(), b.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) die("cp");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // cp leaves its data to the page cache; the quarantine flushes its own, so cp's flush is counted too.
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    char pattern[] = "/var/tmp/vd-quarantine-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
    const fs::path root(pattern);
    const fs::path drive = root / "c";
    fs::create_directories(drive / "Users/ana/Downloads");

    vd::security::SecurityConfig config;
    config.data_dir = (root / "data").string();
    config.owner = ::geteuid();
    config.keys = vd::security::builtin_signing_keys();
    auto built = vd::security::build_security_state(config);
    if (!built) die(built.error().message);
    auto state = std::move(*built);
    auto site = std::make_shared<vd::security::ScanSite>();
    auto drives = vd::platform::DriveMap::from_list({{'C', drive.string(), vd::platform::DriveType::fixed}});
    if (!drives) die(drives.error().message);
    site->drives = std::move(*drives);
    site->users_folder = "C:\\Users";
    site->runner = std::make_shared<vd::platform::Runner>();

    const fs::path file = drive / "Users/ana/Downloads/big.bin";
    make_file(file, mib);
    const std::string win = "C:\\Users\\ana\\Downloads\\big.bin";

    cpu_set_t all;
    CPU_ZERO(&all);
    if (::sched_getaffinity(0, sizeof all, &all) != 0) die("sched_getaffinity");
    for (int cores : {1, 2, 4}) {
        if (cores > CPU_COUNT(&all)) break;
        // The first `cores` of the cores given to the bench; cp inherits them.
        cpu_set_t held;
        CPU_ZERO(&held);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &held), ++taken;
        if (::sched_setaffinity(0, sizeof held, &held) != 0) die("sched_setaffinity");
        double best_cp = 1e9, best_put = 1e9, best_restore = 1e9;
        for (int round = 0; round < 3; ++round) {
            best_cp = std::min(best_cp, run_cp(file, root / "copy.bin"));
            fs::remove(root / "copy.bin");
            auto start = Clock::now();
            auto item = vd::security::quarantine_put(state->folder(), site->drives, win, "Bench", "veldrin", 0);
            if (!item) die(item.error().message);
            best_put = std::min(best_put, seconds_since(start));
            start = Clock::now();
            if (auto done = vd::security::restore_quarantined(state->folder(), site->drives, item->id); !done)
                die(done.error().message);
            best_restore = std::min(best_restore, seconds_since(start));
        }
        std::printf("quarantine %zu MiB on %d core%s   cp: %.3f s   put: %.3f s (ratio %.2f)   restore: %.3f s (ratio %.2f)\n",
                    mib, cores, cores == 1 ? "" : "s", best_cp, best_put, best_put / best_cp, best_restore,
                    best_restore / best_cp);
        std::fflush(stdout);
    }
    if (::sched_setaffinity(0, sizeof all, &all) != 0) die("sched_setaffinity");
    fs::remove(file);

    // Real-time: the time from the end of the write to the alert.
    if (auto on = vd::security::switch_realtime(state, site, true); !on) die(on.error().message);
    const std::string eicar =
        std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    std::vector<double> latencies;
    for (int i = 0; i < 5; ++i) {
        const fs::path threat = drive / ("Users/ana/Downloads/t" + std::to_string(i) + ".com");
        std::ofstream(threat, std::ios::binary) << eicar;
        const auto start = Clock::now();
        const auto limit = start + std::chrono::seconds(30);
        while (vd::security::realtime_alerts(*state).size() < static_cast<std::size_t>(i + 1)) {
            if (Clock::now() > limit) die("sin alerta");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        latencies.push_back(seconds_since(start) * 1000);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("realtime write to alert   median: %.0f ms   worst: %.0f ms   goal: under %d ms (ratio %.2f)\n",
                latencies[latencies.size() / 2], latencies.back(), 1100, latencies.back() / 1100.0);
    (void)vd::security::switch_realtime(state, site, false);
    state.reset();
    fs::remove_all(root);
    return 0;
}
