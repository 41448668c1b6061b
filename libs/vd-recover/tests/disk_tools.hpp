/*
 * Runs external programs for the tests and prepares the image files they work on. run_tool
 * resolves a name through find_tool, connects the three standard streams to temporary files and
 * returns the exit code with the text of both outputs. VD_REQUIRE_TOOLS uses the same lookup, so a
 * test can skip before it needs a tool. The remaining helpers create, replace, read or patch whole
 * files by path. run_tool and patch_file report trouble as test failures, so they belong inside a
 * running test.
 */
#pragma once
// The real peers of the recovery tests: mkntfs and ntfscp (ntfs-3g), The
// Sleuth Kit, sfdisk, fdisk and sgdisk. Images are sparse files in a private
// temporary folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>


namespace vd::recover::test {

// The tool's path, looked up in PATH and the sbin folders (mkntfs lives there).
inline std::optional<std::string> find_tool(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        std::size_t start = 0;
        // The <= lets a trailing colon produce its empty last piece: "/bin:" gives "/bin" and then
        // "", which is passed over below.
        while (start <= p.size()) {
            const auto colon = p.find(':', start);
            dirs.push_back(p.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
    for (const std::string& d : dirs) {
        // An empty entry in PATH stands for the current folder, and skipping it keeps a tool from
        // being picked up there.
        if (d.empty()) continue;
        const std::string candidate = d + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Skips the test when one of the tools is missing.
#define VD_REQUIRE_TOOLS(...)                                                                   \
    do {                                                                                        \
        for (const char* tool_ : {__VA_ARGS__})                                                 \
            if (!::vd::recover::test::find_tool(tool_))                                         \
                GTEST_SKIP() << "falta la herramienta " << tool_ << " (scripts/install-deps)"; \
    } while (0)

// The exit code stays -1 when the tool was not found or could not be started. A tool ended by a
// signal gives 128 plus the signal number, as shells do, so SIGKILL reads as 137.
struct ToolOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a tool by name with `input` as its standard input (sfdisk and fdisk
// read their scripts there), argv only, no shell.
inline ToolOutput run_tool(std::vector<std::string> argv, const std::string& input = {}) {
    ToolOutput result;
    auto path = find_tool(argv.at(0));
    EXPECT_TRUE(path) << argv[0];
    if (!path) return result;
    argv[0] = *path;
    // Files are used instead of pipes because a pipe holds little: the tool could block on a full
    // one while this side was still writing its input. mkstemp fills in the X's in place, so these
    // arrays must be writable, and they hold the real names for the unlink at the end.
    char in_name[] = "/tmp/vd-tool-in-XXXXXX";
    char out_name[] = "/tmp/vd-tool-out-XXXXXX";
    char err_name[] = "/tmp/vd-tool-err-XXXXXX";
    const int in_fd = ::mkstemp(in_name), out_fd = ::mkstemp(out_name), err_fd = ::mkstemp(err_name);
    EXPECT_TRUE(in_fd >= 0 && out_fd >= 0 && err_fd >= 0);
    // This leaves the offset at the end of the input, and the child shares that offset, so without
    // the rewind that follows the tool would read nothing.
    EXPECT_EQ(::write(in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(in_fd, 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    // These pointers lead into the strings of argv, which must not change until the spawn. The
    // null pointer marks the end of the list.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0];
    if (rc == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The tool wrote through the same open file, which left the offset at the end, so the text has
    // to be read from the start again.
    auto slurp = [](int fd) {
        std::string text;
        ::lseek(fd, 0, SEEK_SET);
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        return text;
    };
    result.out = slurp(out_fd);
    result.err = slurp(err_fd);
    for (int fd : {in_fd, out_fd, err_fd}) ::close(fd);
    for (const char* name : {in_name, out_name, err_name}) ::unlink(name);
    return result;
}

// The old file is removed first so that none of its bytes survive. Growing an empty file leaves a
// hole that reads as zeros.
inline void make_sparse(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::remove(path);
    { std::ofstream{path}; }
    std::filesystem::resize_file(path, size);
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A path that cannot be opened gives an empty string, just like an empty file. Reading to the end
// instead of asking for the size also suits /proc files, which report a size of 0.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies `bytes` into the image at `offset`, leaving the rest as it is.
inline void patch_file(const std::filesystem::path& path, std::uint64_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // A failed assertion returns from this function only, so the calling test goes on with the
    // image unpatched.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

}  // namespace vd::recover::test
