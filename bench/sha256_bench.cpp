// Hashes one 1 GiB file with sha256_file and with sha256sum(1) in the same
// run, both from the page cache, and prints each throughput and the ratio
// (goal: sha256_file at least 90 % of sha256sum's throughput).
//
//   sha256_bench [MiB] [work folder]   (default 1024 MiB under VD_BENCH_DIR, else /var/tmp)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vd/security/engine.hpp"

// Times two ways of hashing the same generated file: a library call in this process and a spawned
// command whose output comes back through a pipe. main writes the file, runs both once untimed to
// compare their digests, then alternates them for three rounds and keeps the fastest time of each.
// The printed ratio rests on those two minima.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes `mib` blocks of 1 MiB, each 131,072 words of 8 bytes. The xorshift state carries over
// from one block to the next, and its fixed seed gives the same content on every run.
void generate(const fs::path& path, std::size_t mib) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    std::vector<std::uint64_t> block((1u << 20) / 8);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t m = 0; m < mib; ++m) {
        for (auto& w : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        // A short write counts as a failure too: the rates printed later assume exactly `mib` MiB
        // on disk.
        if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) {
            std::perror("write");
            std::exit(1);
        }
    }
    ::close(fd);
}

// Runs sha256sum on the file; its digest goes into `digest` when asked for.
double run_sha256sum(const fs::path& path, std::string* digest) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the child keeps the pipe as its standard output
    // while both original ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    std::string arg = path.string();
    char* argv[] = {const_cast<char*>("sha256sum"), arg.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
        std::perror("sha256sum");
        std::exit(1);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[256];
    // End of file arrives only because the parent has closed its own write end; with it open, read
    // would block after the child exits.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::waitpid(pid, nullptr, 0);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(pipefd[0]);
    posix_spawn_file_actions_destroy(&actions);
    // A SHA-256 digest is 64 hex digits; sha256sum prints the file name after it.
    if (digest) *digest = out.substr(0, 64);
    return secs;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const char* env_dir = std::getenv("VD_BENCH_DIR");
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::path(env_dir ? env_dir : "/var/tmp") / "vd-sha256-bench";
    fs::create_directories(work);
    const fs::path file = work / "data.bin";
    generate(file, mib);

    // Warm the page cache and check that both agree.
    std::string theirs;
    run_sha256sum(file, &theirs);
    auto ours = vd::security::sha256_file(file.string());
    if (!ours || *ours != theirs) {
        std::fprintf(stderr, "los resúmenes no coinciden: %s / %s\n", ours ? ours->c_str() : "error", theirs.c_str());
        return 1;
    }

    double best_ours = 1e9, best_theirs = 1e9;
    for (int round = 0; round < 3; ++round) {
        best_theirs = std::min(best_theirs, run_sha256sum(file, nullptr));
        const auto start = Clock::now();
        auto digest = vd::security::sha256_file(file.string());
        best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - start).count());
        if (!digest) return 1;
    }
    const double mb = static_cast<double>(mib) * 1.048576;
    // Both sides hash the same bytes, so the throughput ratio is the inverse ratio of the times:
    // 1.8 s for sha256sum against 2.0 s here gives 0.90.
    std::printf("sha256_file %zu MiB: %.3f s (%.0f MB/s)   sha256sum: %.3f s (%.0f MB/s)   throughput ratio %.2f (goal >= 0.90)\n",
                mib, best_ours, mb / best_ours, best_theirs, mb / best_theirs, best_theirs / best_ours);
    fs::remove_all(work);
    return 0;
}
