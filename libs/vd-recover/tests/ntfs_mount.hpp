#pragma once
// Writing and deleting files on an mkntfs image the way Windows would leave
// them: through ntfs-3g's own driver, mounted with FUSE. ntfs-3g runs in the
// foreground as our child, so after the unmount we wait for it to exit and
// the image holds everything it wrote. Needs /dev/fuse and the right to
// mount; a test skips itself when the mount cannot be made.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "disk_tools.hpp"

namespace vd::recover::test {

inline bool is_mounted(const std::filesystem::path& dir) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string want = " " + dir.string() + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find(want) != std::string::npos) return true;
    return false;
}

class NtfsMount {
public:
    NtfsMount(const std::filesystem::path& image, const std::filesystem::path& dir) : dir_(dir) {
        std::filesystem::create_directories(dir);
        const auto tool = find_tool("ntfs-3g");
        if (!tool || ::access("/dev/fuse", R_OK | W_OK) != 0) return;
        std::vector<std::string> args{*tool, "-o", "no_detach", image.string(), dir.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // Waits for the mount to appear or the driver to give up; the bound only stops a hang.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!is_mounted(dir_)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > give_up) {
                if (::waitpid(pid_, &status, WNOHANG) == 0) ::kill(pid_, SIGKILL), ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return;
            }
            std::this_thread::yield();
        }
        mounted_ = true;
    }
    NtfsMount(const NtfsMount&) = delete;
    NtfsMount& operator=(const NtfsMount&) = delete;
    ~NtfsMount() { unmount(); }

    bool mounted() const { return mounted_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Unmounts and waits for the driver to finish writing the image.
    void unmount() {
        if (pid_ < 0) return;
        if (mounted_) {
            ::sync();
            run_tool({"umount", dir_.string()});
            mounted_ = false;
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

#define VD_REQUIRE_MOUNT(mount)                                                                   \
    do {                                                                                          \
        if (!(mount).mounted()) GTEST_SKIP() << "no se puede montar con ntfs-3g (hace falta FUSE)"; \
    } while (0)

}  // namespace vd::recover::test
