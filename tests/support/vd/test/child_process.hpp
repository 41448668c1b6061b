#pragma once
// A real child process for tests: `sleep` started with an argv vector, reaped
// by the owner so no zombie outlives the test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "vd/test/temp_dir.hpp"

class SleepingChild {
public:
    // ignore_term: the child ignores SIGTERM (an ignored signal stays ignored
    // across exec), so only SIGKILL ends it.
    explicit SleepingChild(bool ignore_term = false) {
        argv_ = std::string("sleep\0" "60\0", 9);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (ignore_term) ::signal(SIGTERM, SIG_IGN);
            char arg0[] = "sleep", arg1[] = "60";
            char* argv[] = {arg0, arg1, nullptr};
            ::execvp(argv[0], argv);
            ::_exit(127);
        }
    }
    // `sleep` exec'd through a link called `name` in a private folder, so the
    // process goes by that name; the link goes with the child.
    struct Named {
        std::string name;
    };
    explicit SleepingChild(const Named& as) {
        folder_.emplace("vd-child");
        const std::string link = (folder_->path() / as.name).string();
        if (::symlink("/bin/sleep", link.c_str()) != 0) return;
        argv_ = link + std::string("\0" "60\0", 4);
        pid_ = ::fork();
        if (pid_ == 0) {
            char arg1[] = "60";
            char* argv[] = {const_cast<char*>(link.c_str()), arg1, nullptr};
            ::execv(link.c_str(), argv);
            ::_exit(127);
        }
    }
    ~SleepingChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Kills it and waits for the end.
    void end() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        reap();
    }
    // Waits for the end; the signal that ended it, or 0.
    int reap() {
        int status = 0;
        if (pid_ <= 0) return 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    // Until the child has exec'd, its comm is still the test's own. The
    // bound only ends a hang: a busy machine may take long to get there.
    template <class F>
    static bool wait_until(F&& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            if (done()) return true;
            ::usleep(1000);
        }
        return done();
    }
    // Waits until exec has finished: the arguments are the last thing exec
    // sets (after the comm and the executable's link), so the child reads
    // as `sleep` in every way once its command line is the one it was given.
    bool wait_exec() const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
        return wait_until([&] {
            std::ifstream in(path, std::ios::binary);
            const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            return cmdline == argv_;
        });
    }

private:
    pid_t pid_ = -1;
    std::optional<vd::test::TempDir> folder_;  // holds the link of a named child; goes after the child
    std::string argv_;  // the command line exec gives the child, NUL-separated
};
