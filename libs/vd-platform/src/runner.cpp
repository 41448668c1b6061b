/*
 * Runs programs from an argument list and returns their output, exit code and signal. run_program
 * starts a real process, sends its output to unlinked temporary files, watches for its end, a
 * cancel request or the deadline, and reads the files once the process has been collected. Runner
 * stands in front of it: a name that matches a registered built-in is answered by a function
 * inside this process, a Windows drive path without one is reported as not found, and the rest
 * goes to run_program. A non-zero exit code is a result, not an error.
 */
#include "vd/platform/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "vd/base/unique_fd.hpp"
#include "vd/base/os_error.hpp"
#include "vd/platform/paths.hpp"
#include "vd/platform/wide_text.hpp"

extern char** environ;

namespace vd::platform {
namespace {

// A private, already unlinked file for one output stream.
vd::Result<vd::unique_fd> private_output_file() {
    const char* dir = std::getenv("TMPDIR");
    // mkostemp replaces the X's in place, so the template must be a writable string; unlink then
    // uses the name it filled in.
    std::string tmpl = fmt::format("{}/veldrin-run-XXXXXX", dir && *dir ? dir : "/tmp");
    // mkostemp creates with O_EXCL and mode 0600.
    vd::unique_fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return vd::fail(vd::ErrorCode::run_failed, os_error_text(errno));
    ::unlink(tmpl.c_str());
    return fd;
}

// The child wrote through a copy of this descriptor and both share one file offset, hence the
// rewind. At most limit bytes are kept, from the start of the output; a read error returns what
// was read up to then.
std::string read_back(int fd, std::size_t limit) {
    std::string out;
    if (::lseek(fd, 0, SEEK_SET) != 0) return out;
    char buf[65536];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Ties both destroy calls to scope, so each return path of run_program frees them. A copy would
// destroy the same objects twice.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// Ends the program's whole process group and collects the program.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    // The negative pid above names the process group, whose number equals pid because the program
    // was started as leader of its own group. Only the program is waited for; its children are not
    // ours to collect.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

vd::Result<RunOutput> run_program(std::span<const std::string> argv, const RunOptions& options) {
    if (argv.empty() || argv[0].empty())
        return vd::fail(vd::ErrorCode::invalid_argument, "no se ha indicado ningún programa");
    // Arguments are passed on as C strings, so an inner NUL would silently cut one short.
    for (const std::string& a : argv)
        if (a.find('\0') != std::string::npos)
            return vd::fail(vd::ErrorCode::invalid_argument, "un argumento contiene un carácter nulo");

    // Files, not pipes: nothing reads while the program runs, and a full pipe would block it until
    // the time limit.
    vd::unique_fd out = VD_TRY(private_output_file());
    vd::unique_fd err;
    if (!options.merge_error) err = VD_TRY(private_output_file());

    SpawnActions sp;
    // The child carries these out in the order added. Input from /dev/null gives a reading program
    // end of file instead of a wait. The copies made by dup2 do not inherit O_CLOEXEC and so stay
    // open; closing everything from 3 up comes last because dup2 still needs the originals.
    posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&sp.actions, out.get(), 1);
    posix_spawn_file_actions_adddup2(&sp.actions, options.merge_error ? out.get() : err.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&sp.actions, 3);
    // Its own process group, so a time limit ends its children too; default
    // signal handling and an empty mask, whatever the service has set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sp.attr, &none);
    posix_spawnattr_setsigdefault(&sp.attr, &all);
    posix_spawnattr_setpgroup(&sp.attr, 0);
    // The mask, default signals and group set above take effect only through these flags.
    posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to argv's own strings, which must stay unchanged until the spawn returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // A name without a slash is looked up in PATH, as a shell does.
    const bool search = argv[0].find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, args[0], &sp.actions, &sp.attr, args.data(), environ)
                          : ::posix_spawn(&pid, args[0], &sp.actions, &sp.attr, args.data(), environ);
    // posix_spawn returns the error number and does not report it through errno.
    if (rc != 0) {
        if (rc == ENOENT) return vd::fail(vd::ErrorCode::not_found, os_error_text(rc));
        return vd::fail(vd::ErrorCode::run_failed, os_error_text(rc));
    }

    // If the kernel refuses a pidfd this holds -1, and the loop below sleeps in short steps
    // instead of polling.
    vd::unique_fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    int status = 0;
    bool stopped = false;
    while (true) {
        // Asked before the cancel flag and the deadline, so a program that has already ended
        // counts as finished even if its time is up.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            const int e = errno;
            kill_and_reap(pid);
            return vd::fail(vd::ErrorCode::run_failed, os_error_text(e));
        }
        if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
            // Killed and collected before returning, so neither a running program nor a zombie
            // stays behind.
            kill_and_reap(pid);
            if (!options.keep_output_when_stopped) return vd::fail(vd::ErrorCode::cancelled, "operación cancelada");
            stopped = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill_and_reap(pid);
            if (!options.keep_output_when_stopped)
                return vd::fail(vd::ErrorCode::timeout, fmt::format("el programa {} no terminó a tiempo", argv[0]));
            stopped = true;
            break;
        }
        // Wake on the program's end, or every 50 ms to look at the cancel flag.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // With 120 ms left this waits 50, with 20 left it waits 20. The sleep without a pidfd is
        // cut to 5 ms, since the program's end cannot wake it.
        const int wait_ms = static_cast<int>(std::min<long long>(left, 50));
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, wait_ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
        }
    }

    RunOutput result;
    result.stopped = stopped;
    // kill_and_reap keeps the wait status to itself, so the result is filled in by hand. 128 plus
    // the signal number is the shell's convention: SIGKILL is 9, giving 137.
    if (stopped) {
        result.signal = SIGKILL;
        result.exit_code = 128 + SIGKILL;
    } else if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exit_code = 128 + WTERMSIG(status);
    }
    result.out = read_back(out.get(), options.max_output_bytes);
    // With merged output err was never opened, and result.err stays empty.
    if (err) result.err = read_back(err.get(), options.max_output_bytes);
    return result;
}

namespace {

// One program however its path is spelt ("C:\\Windows\\\\System32\\x.exe" is
// C:\\Windows\\System32\\x.exe); a bare name compares as a name.
bool same_program(std::string_view a, std::string_view b) {
    auto pa = CanonicalPath::parse(a);
    auto pb = CanonicalPath::parse(b);
    if (pa && pb) return same_path(*pa, *pb);
    // If only one of the two parses as a path, they are different programs.
    return !pa && !pb && vd::same_windows_name(a, b);
}

}  // namespace

// Adding a program again replaces its function and keeps the first spelling of the path, so it
// still has one entry.
void Runner::add_builtin(std::string windows_path, BuiltinProgram program) {
    for (Builtin& b : builtins_) {
        if (same_program(b.windows_path, windows_path)) {
            b.program = std::move(program);
            return;
        }
    }
    builtins_.push_back({std::move(windows_path), std::move(program)});
}

bool Runner::has_builtin(std::string_view windows_path) const {
    for (const Builtin& b : builtins_)
        if (same_program(b.windows_path, windows_path)) return true;
    return false;
}

vd::Result<RunOutput> Runner::run(std::span<const std::string> argv, const RunOptions& options) const {
    if (!argv.empty()) {
        for (const Builtin& b : builtins_) {
            if (same_program(b.windows_path, argv[0])) {
                if (options.cancel && options.cancel->load()) {
                    if (!options.keep_output_when_stopped) return vd::fail(vd::ErrorCode::cancelled, "operación cancelada");
                    // Nothing was run, so this result carries no output, just the stopped flag.
                    RunOutput stopped;
                    stopped.stopped = true;
                    return stopped;
                }
                // The built-in gets the arguments after the program name, unlike a real process,
                // which also sees argv[0].
                return b.program(argv.subspan(1));
            }
        }
    }
    // A Windows program without a built-in cannot run on this host; it is
    // missing, exactly as on a Windows without it.
    if (!argv.empty() && argv[0].size() >= 3 && argv[0][1] == ':' && (argv[0][2] == '\\' || argv[0][2] == '/'))
        return vd::fail(vd::ErrorCode::not_found, os_error_text(ENOENT));
    return run_program(argv, options);
}

}  // namespace vd::platform
