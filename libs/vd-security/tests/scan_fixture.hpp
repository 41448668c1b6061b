#pragma once
// A maintained installation for scan tests: drive C: mapped to a private
// folder, a security state on a data directory beside it, and helpers to
// lay out files, start scans and wait until a scan has left its records.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "signing.hpp"
#include "vd/base/log.hpp"
#include "vd/platform/runner.hpp"
#include "vd/security/scan.hpp"
#include "vd/security/scan_job.hpp"
#include "vd/security/state.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::security::test {

namespace fs = std::filesystem;

// The published EICAR test string, put together at run time.
inline std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}
inline const std::string test_sample = "VELDRIN-TEST-SAMPLE-HARMLESS-V1";

inline const std::string debian_clamscan = "/usr/bin/clamscan";

// What the scan thread reported when it ended.
struct EndLog {
    std::mutex lock;
    std::vector<ScanEnd> ends;
    std::vector<ScanEnd> taken() {
        std::lock_guard g(lock);
        return ends;
    }
};

// A gate a test opens once: the scan thread waits at it.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool reached = false;
    bool open = false;
    void wait_here() {
        std::unique_lock g(lock);
        reached = true;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    }
    // Bounded only against a hang.
    bool wait_reached() {
        std::unique_lock g(lock);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return reached; });
    }
    void release() {
        std::lock_guard g(lock);
        open = true;
        cv.notify_all();
    }
};

// Collects the log lines of one test.
struct LogCapture {
    LogCapture() {
        vd::log::set_filter("trace");
        vd::log::set_color(false);
        vd::log::set_sink(
            [](std::string_view line, void* self) {
                auto* me = static_cast<LogCapture*>(self);
                std::lock_guard lock(me->mutex);
                me->lines.emplace_back(line);
            },
            this);
    }
    ~LogCapture() { vd::log::set_sink(nullptr, nullptr); }
    std::size_t count(std::string_view needle) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A file `name` holding `bytes` in the folder `level` steps down a chain.
struct ChainFile {
    unsigned level;
    std::string name;
    std::string bytes;
};
// A chain of `levels` folders all named `folder` below `base`, made one
// step at a time from open descriptors (mkdirat/openat), so no path the
// test builds grows with the depth; `files` go into the chain's folders.
inline bool make_folder_chain(const fs::path& base, const std::string& folder, unsigned levels,
                              const std::vector<ChainFile>& files) {
    fs::create_directories(base);
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dir >= 0;
    for (unsigned level = 1; ok && level <= levels; ++level) {
        const int next = ::mkdirat(dir, folder.c_str(), 0755) == 0 || errno == EEXIST
                             ? ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        ::close(dir);
        dir = next;
        ok = dir >= 0;
        for (const ChainFile& f : files) {
            if (!ok || f.level != level) continue;
            const int fd = ::openat(dir, f.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ok = fd >= 0 && ::write(fd, f.bytes.data(), f.bytes.size()) == static_cast<ssize_t>(f.bytes.size());
            if (fd >= 0) ::close(fd);
        }
    }
    if (dir >= 0) ::close(dir);
    return ok;
}
// Windows text of the folder `levels` steps down such a chain below `base`.
inline std::string chain_path(std::string base, const std::string& folder, unsigned levels) {
    for (unsigned i = 0; i < levels; ++i) base += "\\" + folder;
    return base;
}

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty()) << "no temporary folder";
        drive = tmp.mkdir("c");
        config.data_dir = (tmp.path() / "data").string();
        config.owner = ::geteuid();
        config.keys = builtin_signing_keys();
    }

    std::shared_ptr<SecurityState>& state() {
        if (!state_) {
            auto built = build_security_state(config);
            EXPECT_TRUE(built) << (built ? "" : built.error().message);
            if (built) state_ = std::move(*built);
        }
        return state_;
    }

    ScanSitePtr site() {
        if (!site_) {
            auto site = std::make_shared<ScanSite>();
            auto drives = platform::DriveMap::from_list({{'C', drive.string(), platform::DriveType::fixed}});
            EXPECT_TRUE(drives);
            site->drives = std::move(*drives);
            site->drive_roots = site->drives.fixed_roots();
            site->users_folder = "C:\\Users";
            site->windows_folder = "C:\\Windows";
            site->runner = runner;
            site_ = site;
        }
        return site_;
    }

    // A file below the drive, made with its folders.
    fs::path put(const std::string& rel, const std::string& bytes) {
        const fs::path path = drive / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path engines() const { return fs::path(config.data_dir) / "engines"; }
    // A database folder for ClamAV in the engines folder; lines are added to the file.
    void put_clamav_db(const std::string& name, const std::string& lines) {
        fs::create_directories(engines() / "clamav-db");
        std::ofstream(engines() / "clamav-db" / name, std::ios::app) << lines;
    }
    // An executable script (a stand-in scanner where the real one cannot be made to wait).
    std::string put_script(const std::string& name, const std::string& body) {
        const fs::path path = tmp.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    vd::Status start(ipc::ScanKind kind, std::optional<std::string> path = std::nullopt) {
        return start_security_scan(state(), site(), kind, path, [log = ends](const ScanEnd& end) {
            std::lock_guard g(log->lock);
            log->ends.push_back(end);
        });
    }
    // Until the job has cleared its running mark (bounded only against a hang).
    bool wait_scan_end() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (state()->scan_running.load()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
        return true;
    }
    ipc::ScanProgress progress() {
        std::lock_guard g(state()->scan_status()->lock);
        return state()->scan_status()->progress;
    }
    // Starts a scan, waits for its end and gives the status it left.
    ipc::ScanProgress scan(ipc::ScanKind kind, std::optional<std::string> path = std::nullopt) {
        auto started = start(kind, std::move(path));
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        EXPECT_TRUE(wait_scan_end());
        return progress();
    }

    vd::test::TempDir tmp;
    fs::path drive;
    SecurityConfig config;
    std::shared_ptr<platform::Runner> runner = std::make_shared<platform::Runner>();
    std::shared_ptr<EndLog> ends = std::make_shared<EndLog>();

private:
    std::shared_ptr<SecurityState> state_;
    ScanSitePtr site_;
};

}  // namespace vd::security::test
