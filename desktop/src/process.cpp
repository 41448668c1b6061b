/*
 * Starts child processes from an argument vector, optionally collects their output, and turns the
 * way they end into one number. Both start_child and run_child go through spawn, which builds the
 * descriptor actions and signal settings and hands them to posix_spawn. run_child then drains the
 * pipe and waits, while a caller of start_child must pass the process id to wait_child itself to
 * have the child reaped. Failures come back as the system's error text.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "vd/base/os_error.hpp"
#include "vd/base/unique_fd.hpp"

extern char** environ;

namespace vd::desktop {

namespace {

// Owns the attribute object for one spawn; copying is deleted because a copy would destroy the
// same object twice.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        // The desktop program blocks its stop signals for the thread that
        // waits for them; its children start with none blocked and the
        // default handling of each.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // A signal ignored in the parent stays ignored across exec, so these are put back to their
        // default explicitly.
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // Without these flags posix_spawn disregards both sets.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Owns the list of descriptor actions, which the child carries out in the order they were added.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

vd::Result<int, std::string> spawn(const std::vector<std::string>& argv, const ChildOptions& options, int out_fd) {
    if (argv.empty() || argv[0].empty()) return vd::fail(vd::os_error_text(ENOENT));
    std::vector<char*> args;
    for (const auto& a : argv) {
        // The child gets C strings, so an argument holding a NUL would arrive cut short; it is
        // refused instead.
        if (a.find('\0') != std::string::npos) return vd::fail(vd::os_error_text(EINVAL));
        // The pointers borrow from argv, which outlives the call; posix_spawn does not write
        // through them.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    SpawnActions fa;
    // The order of the blocks below sets the priority, since a later action on a descriptor
    // replaces an earlier one: the null device first, then output_fd, then the capture pipe.
    if (options.null_stdio || options.null_stdin) {
        posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.null_stdio) {
        posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (options.stdout_to_stderr && !options.null_stdio) posix_spawn_file_actions_adddup2(&fa.actions, 2, 1);
    if (options.output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa.actions, options.output_fd, 1);
        posix_spawn_file_actions_adddup2(&fa.actions, options.output_fd, 2);
    }
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa.actions, out_fd, 1);
        // What the child says on its error stream is dropped.
        posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    SpawnAttributes sa;
    pid_t pid = -1;
    // posix_spawnp reports a program that cannot be executed as the spawn's own error.
    const int err = argv[0].find('/') == std::string::npos
                        ? ::posix_spawnp(&pid, args[0], &fa.actions, &sa.attr, args.data(), environ)
                        : ::posix_spawn(&pid, args[0], &fa.actions, &sa.attr, args.data(), environ);
    // posix_spawn returns the error number itself and need not set errno.
    if (err != 0) return vd::fail(vd::os_error_text(err));
    return static_cast<int>(pid);
}

}  // namespace

// Waiting also reaps the child, so a second call for the same pid gives -1.
int wait_child(int pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return -1;
    }
    // A child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

vd::Result<int, std::string> start_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    return spawn(argv, options, -1);
}

vd::Result<ChildExit, std::string> run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    unique_fd read_end, write_end;
    if (options.capture_stdout) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its
        // standard output does not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) return vd::fail(vd::os_error_text(errno));
        read_end = unique_fd(fds[0]);
        write_end = unique_fd(fds[1]);
    }
    auto pid = spawn(argv, options, options.capture_stdout ? write_end.get() : -1);
    if (!pid) return vd::fail(std::move(pid).error());
    // Our write end must be closed before reading, or the read below would never see the end of
    // the stream.
    write_end = unique_fd();
    ChildExit exit;
    if (options.capture_stdout) {
        char buf[4096];
        // The pipe is drained before the wait: a child blocked on a full pipe could not exit, and
        // the wait would not return. End of stream comes when the last holder of the write end
        // closes it, which may be a process the child started.
        for (;;) {
            ssize_t n = ::read(read_end.get(), buf, sizeof buf);
            if (n > 0) {
                exit.out.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    exit.exit_code = wait_child(*pid);
    return exit;
}

vd::Result<std::string, std::string> own_executable() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return vd::fail(vd::os_error_text(errno));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string own_folder() {
    auto exe = own_executable();
    if (!exe) return {};
    return std::filesystem::path(*exe).parent_path().string();
}

}  // namespace vd::desktop
