// A custom scan of a generated tree (20,000 files, 2 GiB, mixed extensions,
// a few EICAR files among them) with the built-in engine alone, beside
// yara(1) with the same built-in rules over the same tree in the same run,
// all from the page cache. The scan's walk hands files to a pool on the
// process's cores, so yara runs with its default threads (`yara -N -r`);
// yara with one thread is printed for reference. Prints each time, files per
// second, MB/s, the ratio (goal: at most yara's time) and the process's peak
// resident memory (goal: at most 52 MB, twice that of the one-thread scan).
//
//   scan_bench [files] [MiB] [work folder]   (default 20000 2048 under VD_BENCH_DIR, else /var/tmp)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vd/security/engine.hpp"
#include "vd/security/scan_job.hpp"
#include "vd/security/state.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vd::security;

namespace {

constexpr const char* extensions[] = {".exe", ".dll", ".txt", ".jpg", ".docx", ".zip", ".js", "", ".png", ".log"};

std::uint64_t next(std::uint64_t& x) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
}

// Sizes spread from 1 KiB to about 1 MiB whose sum is `total`; content random.
void generate(const fs::path& root, std::size_t files, std::uint64_t total) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::vector<std::uint64_t> sizes(files);
    double sum = 0;
    for (auto& s : sizes) {
        s = 1024 + next(x) % (1u << 20);
        sum += static_cast<double>(s);
    }
    const double scale = static_cast<double>(total) / sum;
    std::vector<std::uint64_t> block(1u << 17);
    const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i % 97)) / ("e" + std::to_string(i % 13));
        fs::create_directories(dir);
        const fs::path path = dir / ("f" + std::to_string(i) + extensions[i % std::size(extensions)]);
        std::ofstream out(path, std::ios::binary);
        if (i % 1000 == 0) {
            out << eicar;
            continue;
        }
        std::uint64_t left = static_cast<std::uint64_t>(static_cast<double>(sizes[i]) * scale);
        while (left > 0) {
            for (auto& w : block) w = next(x);
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
}

double run_yara(const fs::path& rules, const fs::path& tree, bool one_thread) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string r = rules.string(), t = tree.string();
    std::vector<char*> argv{const_cast<char*>("yara"), const_cast<char*>("-N"), const_cast<char*>("-r")};
    if (one_thread) {
        argv.push_back(const_cast<char*>("-p"));
        argv.push_back(const_cast<char*>("1"));
    }
    argv.push_back(r.data());
    argv.push_back(t.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "yara", &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("yara");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "yara falló\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ScanRun {
    double seconds = 0;
    vd::ipc::ScanProgress progress;
};

ScanRun run_scan(const std::shared_ptr<SecurityState>& state, const ScanSitePtr& site) {
    const auto start = Clock::now();
    auto started = start_security_scan(state, site, vd::ipc::ScanKind::custom, std::string("C:\\arbol"), nullptr);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
        std::exit(1);
    }
    while (state->scan_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ScanRun out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(state->scan_status()->lock);
    out.progress = state->scan_status()->progress;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
    const char* env_dir = std::getenv("VD_BENCH_DIR");
    // The drive map takes absolute folders only.
    const fs::path work =
        fs::absolute(argc > 3 ? fs::path(argv[3]) : fs::path(env_dir ? env_dir : "/var/tmp") / "vd-scan-bench");
    fs::remove_all(work);
    const fs::path drive = work / "c";
    const fs::path tree = drive / "arbol";
    generate(tree, files, mib << 20);
    const fs::path rules = work / "reglas.yar";
    std::ofstream(rules) << builtin_rules_text();

    SecurityConfig config;
    config.data_dir = (work / "data").string();
    config.owner = ::geteuid();
    config.keys = builtin_signing_keys();
    config.clamscan = (work / "sin-clamscan").string();  // the built-in engine alone
    auto state = build_security_state(config);
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().message.c_str());
        return 1;
    }
    auto site = std::make_shared<ScanSite>();
    auto drives = vd::platform::DriveMap::from_list({{'C', drive.string(), vd::platform::DriveType::fixed}});
    if (!drives) {
        std::fprintf(stderr, "%s\n", drives.error().message.c_str());
        return 1;
    }
    site->drives = std::move(*drives);
    site->runner = std::make_shared<vd::platform::Runner>();

    // Warm the page cache and check that the scan sees everything.
    run_yara(rules, tree, true);
    const ScanRun first = run_scan(*state, site);
    if (first.progress.files_scanned != files || first.progress.detections.size() != (files + 999) / 1000) {
        std::fprintf(stderr, "el análisis vio %llu archivos y %zu amenazas\n",
                     static_cast<unsigned long long>(first.progress.files_scanned), first.progress.detections.size());
        return 1;
    }

    double best_scan = 1e9, best_yara = 1e9, best_yara_threads = 1e9;
    ScanRun best;
    for (int round = 0; round < 3; ++round) {
        best_yara = std::min(best_yara, run_yara(rules, tree, true));
        const ScanRun r = run_scan(*state, site);
        if (r.seconds < best_scan) {
            best_scan = r.seconds;
            best = r;
        }
        best_yara_threads = std::min(best_yara_threads, run_yara(rules, tree, false));
    }
    const double mb = static_cast<double>(best.progress.bytes_scanned) / 1e6;
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("custom scan %zu files, %.0f MB: %.3f s (%.0f files/s, %.0f MB/s)   yara: %.3f s (%.0f MB/s)   "
                "time ratio %.2f (goal <= 1.00)   [yara -p 1: %.3f s, ratio %.2f]   peak memory %.1f MB\n",
                files, mb, best_scan, static_cast<double>(files) / best_scan, mb / best_scan, best_yara_threads,
                mb / best_yara_threads, best_scan / best_yara_threads, best_yara, best_scan / best_yara,
                static_cast<double>(usage.ru_maxrss) * 1024 / 1e6);
    fs::remove_all(work);
    return 0;
}
