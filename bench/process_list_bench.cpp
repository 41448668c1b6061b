// process_list with 2,000 extra live processes, beside `ps -eo pid,lstart,rss,comm`
// in the same run. Our time leaves out the fixed 200 ms between the two
// readings; everything else (both readings, names, sorting) is in it.
//
//   process_list_bench [children=2000] [rounds=15]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vd/optimize/processes.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Sleeping children that die with the benchmark, whatever ends it.
class Children {
public:
    explicit Children(int count) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid < 0) {
                std::fprintf(stderr, "fork falló tras %d hijos\n", i);
                break;
            }
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                char arg0[] = "sleep", arg1[] = "600";
                char* argv[] = {arg0, arg1, nullptr};
                ::execvp(argv[0], argv);
                ::_exit(127);
            }
            pids_.push_back(pid);
        }
    }
    ~Children() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// One run of ps with its output thrown away, from spawn to exit.
double time_ps() {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char a0[] = "ps", a1[] = "-eo", a2[] = "pid,lstart,rss,comm";
    char* argv[] = {a0, a1, a2, nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "no se pudo ejecutar ps\n");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = Clock::now();
    ::posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double time_ours(std::size_t& listed) {
    const auto start = Clock::now();
    auto list = vd::optimize::collect_process_list(std::chrono::milliseconds(0));
    const auto end = Clock::now();
    listed = list.processes.size();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int want = argc > 1 ? std::clamp(std::atoi(argv[1]), 0, 10000) : 2000;
    const int rounds = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000) : 15;

    Children children(want);
    // Let every child reach exec, so both sides list the same processes.
    ::usleep(500'000);

    std::vector<double> ours, ps;
    std::size_t listed = 0;
    time_ours(listed);  // warm the dentry cache for both sides
    time_ps();
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(time_ours(listed));
        ps.push_back(time_ps());
    }
    const double o = median_ms(ours), p = median_ms(ps);
    std::printf("children: %zu, processes listed: %zu, rounds: %d\n", children.size(), listed, rounds);
    std::printf("process_list (two readings, 200 ms wait left out): median %.2f ms\n", o);
    std::printf("ps -eo pid,lstart,rss,comm (one reading):          median %.2f ms\n", p);
    std::printf("ratio process_list / ps: %.2fx (goal <= 1x)\n", o / p);
    return 0;
}
