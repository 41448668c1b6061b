// Scans and cleans a generated installation of 200,000 files spread over the
// cleaning categories' folders, and runs find(1) over the same folders in the
// same run: `find -P -xdev -type f -printf '%s %T@\n'` beside the scan, and
// `find -P -xdev -mindepth 1 -delete` on a fresh copy beside the run.
// Prints each time and the ratio to find (goal: at most 1.2).
//
//   clean_bench [files] [work folder]

#include "baseline.hpp"
#include "timing.hpp"
#include "vd/base/log.hpp"
#include "vd/clean/clean.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace vd::clean;
using Clock = std::chrono::steady_clock;

namespace {

// Category folders of one profile and of the Windows folder, relative to C:,
// with their share of the files.
struct Area {
    std::string rel;
    unsigned weight;
};

std::vector<Area> areas(unsigned users) {
    std::vector<Area> out;
    for (unsigned u = 0; u < users; ++u) {
        const std::string local = "Users/user" + std::to_string(u) + "/AppData/Local/";
        out.push_back({local + "Temp", 8});
        out.push_back({local + "Google/Chrome/User Data/Default/Cache/Cache_Data", 5});
        out.push_back({local + "Google/Chrome/User Data/Default/Code Cache", 2});
        out.push_back({local + "Google/Chrome/User Data/Default/GPUCache", 1});
        out.push_back({local + "Microsoft/Edge/User Data/Default/Cache/Cache_Data", 3});
        out.push_back({local + "Mozilla/Firefox/Profiles/p.default/cache2", 3});
        out.push_back({local + "CrashDumps", 1});
    }
    out.push_back({"Windows/Temp", 6});
    out.push_back({"Windows/SoftwareDistribution/Download", 4});
    out.push_back({"Windows/Minidump", 1});
    out.push_back({"$Recycle.Bin/S-1-5-21-1001", 3});
    return out;
}

// Files of 0..64 KiB (sparse, so generation is quick), 100 per folder, two
// folder levels, all older than any age rule.
void generate(const fs::path& root, const std::vector<Area>& list, std::size_t files) {
    unsigned total_weight = 0;
    for (const auto& a : list) total_weight += a.weight;
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    for (const auto& a : list) {
        const std::size_t n = files * a.weight / total_weight;
        const fs::path base = root / a.rel;
        for (std::size_t i = 0; i < n; ++i) {
            const fs::path dir = base / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 100 % 10));
            if (i % 100 == 0) fs::create_directories(dir);
            const fs::path file = dir / ("f" + std::to_string(i) + ".tmp");
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            if (::ftruncate(fd, static_cast<off_t>((seed >> 33) % 65536)) != 0) {}
            ::futimens(fd, old);
            ::close(fd);
        }
    }
}

double run_find(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"find"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = Clock::now();
    if (vd::bench::run_baseline(argv, false) < 0) {
        std::perror("find");
        std::exit(1);
    }
    return vd::bench::seconds_since(start);
}

using vd::bench::timed;

std::vector<std::string> category_ids() {
    std::vector<std::string> ids;
    for (const auto& row : clean_categories()) ids.emplace_back(row.id);
    return ids;
}

}  // namespace

std::shared_ptr<const vd::platform::Installation> installation_over(vd::platform::DriveMap drives) {
    auto folders = vd::platform::windows_folders(drives, "C:", std::nullopt);
    return std::make_shared<const vd::platform::Installation>(std::move(drives), std::move(folders),
                                                              vd::platform::WindowsEnv{});
}

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
    const fs::path work = argc > 2 ? fs::path{argv[2]} : fs::temp_directory_path() / "vd-clean-bench";
    vd::log::set_filter("warn");
    const auto list = areas(4);

    fs::remove_all(work);
    const fs::path scan_root = work / "scan";
    generate(scan_root, list, files);
    auto map = vd::platform::DriveMap::from_list({{'C', scan_root.string(), vd::platform::DriveType::fixed}});
    auto context = installation_over(std::move(*map));
    const auto ids = category_ids();

    std::vector<std::string> find_scan{"-P"};
    for (const auto& a : list) find_scan.push_back((scan_root / a.rel).string());
    find_scan.insert(find_scan.end(), {"-xdev", "-type", "f", "-printf", "%s %T@\n"});

    // Warm the caches once each, then alternate and keep the best of five.
    std::uint64_t counted = 0;
    (void)clean_scan_task(context, ids);
    run_find(find_scan);
    double best_scan = 1e9, best_find = 1e9;
    for (int round = 0; round < 5; ++round) {
        best_find = std::min(best_find, run_find(find_scan));
        best_scan = std::min(best_scan, timed([&] {
            auto scans = clean_scan_task(context, ids);
            counted = 0;
            for (const auto& c : *scans) counted += c.files;
        }));
    }
    std::printf("clean_scan  %zu files counted: %.3f s   find -printf: %.3f s   ratio %.2f\n",
                static_cast<std::size_t>(counted), best_scan, best_find, best_scan / best_find);

    // Each round deletes two fresh copies, one with clean_run, one with find.
    double best_run = 1e9, best_delete = 1e9;
    std::uint64_t deleted = 0;
    for (int round = 0; round < 3; ++round) {
        const fs::path a = work / "run", b = work / "find";
        fs::remove_all(a);
        fs::remove_all(b);
        generate(a, list, files);
        generate(b, list, files);
        auto run_map = vd::platform::DriveMap::from_list({{'C', a.string(), vd::platform::DriveType::fixed}});
        auto run_context = installation_over(std::move(*run_map));
        std::vector<std::string> find_delete{"-P"};
        for (const auto& area : list) find_delete.push_back((b / area.rel).string());
        find_delete.insert(find_delete.end(), {"-xdev", "-mindepth", "1", "-delete"});
        ::sync();
        // Alternate which goes first, so neither always meets the other's writeback.
        const auto ours = [&] {
            best_run = std::min(best_run, timed([&] {
                auto outcomes = clean_run_task(run_context, ids);
                deleted = 0;
                for (const auto& o : *outcomes) deleted += o.files_deleted;
            }));
        };
        if (round % 2 == 0) {
            ours();
            best_delete = std::min(best_delete, run_find(find_delete));
        } else {
            best_delete = std::min(best_delete, run_find(find_delete));
            ours();
        }
    }
    std::printf("clean_run   %zu files deleted: %.3f s   find -delete: %.3f s   ratio %.2f\n",
                static_cast<std::size_t>(deleted), best_run, best_delete, best_run / best_delete);
    fs::remove_all(work);
    return 0;
}
