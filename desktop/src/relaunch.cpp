/*
 * Starts an elevated copy of a program through pkexec and learns over a Unix socket whether it
 * came up. The waiting side opens a listening socket in a private folder, passes its path in the
 * child's arguments, then polls the socket and the child's end together. The new copy takes the
 * path from its environment with take_relaunch_ready_socket and later sends one byte through
 * tell_relaunch_ready. That byte, the character 1, is the whole protocol. The socket and its
 * folder last only as long as the wait.
 */
#include "relaunch.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "process.hpp"
#include "vd/base/os_error.hpp"
#include "vd/base/unique_fd.hpp"

namespace vd::desktop {

namespace {

// "wayland-0" with the runtime folder /run/user/1000 becomes "/run/user/1000/wayland-0". A
// relative path with no absolute runtime folder gives an empty string, which the caller takes as a
// variable to leave out.
std::string absolute(std::string path, const EnvLookup& env) {
    if (path.empty() || path.front() == '/') return path;
    const std::string runtime = env("XDG_RUNTIME_DIR");
    return runtime.empty() || runtime.front() != '/' ? std::string() : runtime + "/" + path;
}

vd::Result<sockaddr_un, std::string> address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An exact fit is refused too, which leaves room for the terminating zero that the cleared
    // structure already holds.
    if (path.size() >= sizeof addr.sun_path) return vd::fail(vd::os_error_text(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// A private folder with the listening socket in it; both go when it does.
struct ReadySocket {
    // Each name is filled in only once its object exists, so the destructor removes just what was
    // made, even after a failure halfway. The socket goes first because rmdir needs an empty
    // folder.
    std::string folder, path;
    unique_fd listener;
    ReadySocket() = default;
    ReadySocket(const ReadySocket&) = delete;
    ReadySocket& operator=(const ReadySocket&) = delete;
    ~ReadySocket() {
        if (!path.empty()) ::unlink(path.c_str());
        if (!folder.empty()) ::rmdir(folder.c_str());
    }
};

// On failure, whatever was already made stays in `ready` and is removed with it by the caller.
vd::Result<void, std::string> open_ready_socket(ReadySocket& ready) {
    std::string base = process_env("XDG_RUNTIME_DIR");
    if (base.empty() || base.front() != '/') base = "/tmp";
    std::string folder = base + "/veldrin-relaunch-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return vd::fail(vd::os_error_text(errno));
    ready.folder = folder;
    const std::string path = folder + "/ready";
    const auto addr = VD_TRY(address_of(path));
    // Non-blocking, so that accept returns instead of hanging when a connection that poll
    // announced has gone again.
    ready.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!ready.listener) return vd::fail(vd::os_error_text(errno));
    if (::bind(ready.listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return vd::fail(vd::os_error_text(errno));
    ready.path = path;
    if (::listen(ready.listener.get(), 4) != 0) return vd::fail(vd::os_error_text(errno));
    return {};
}

// Whether a connection on the ready socket carries the word.
bool heard_ready(int listener) {
    // The accepted socket does not inherit the listener's non-blocking mode on Linux, so recv
    // waits for the byte. A peer that closes without sending gives 0, which counts as not ready.
    unique_fd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return false;
    char word = 0;
    ssize_t n;
    do {
        n = ::recv(peer.get(), &word, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1 && word == '1';
}

}  // namespace

std::string process_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::vector<std::string> elevated_argv(const std::string& pkexec, const std::string& target,
                                       const std::string& ready_socket, const EnvLookup& env) {
    // env(1) takes NAME=value arguments up to the first one that is not an assignment and runs
    // that, so the target must come after all the variables.
    std::vector<std::string> argv{pkexec, env_program};
    if (const std::string display = env("DISPLAY"); !display.empty()) argv.push_back("DISPLAY=" + display);
    std::string xauthority = env("XAUTHORITY");
    if (xauthority.empty()) {
        // Without the variable, X clients read ~/.Xauthority; root's home is another.
        const std::string home = env("HOME");
        // The default is passed on only if the file is there; otherwise the variable is left out.
        struct stat st {};
        if (!home.empty() && home.front() == '/' && ::stat((home + "/.Xauthority").c_str(), &st) == 0)
            xauthority = home + "/.Xauthority";
    } else if (xauthority.front() != '/') {
        xauthority.clear();  // relative to a folder the elevated copy does not share
    }
    if (!xauthority.empty()) argv.push_back("XAUTHORITY=" + xauthority);
    // A bare WAYLAND_DISPLAY names a socket in the user's runtime folder, which root does not have.
    if (const std::string wayland = absolute(env("WAYLAND_DISPLAY"), env); !wayland.empty())
        argv.push_back("WAYLAND_DISPLAY=" + wayland);
    argv.push_back(std::string(relaunch_ready_variable) + "=" + ready_socket);
    argv.push_back(target);
    return argv;
}

vd::Result<int, std::string> relaunch_elevated(const std::string& pkexec, const std::string& target) {
    if (target.empty()) return vd::fail(vd::os_error_text(ENOENT));
    // Declared first so that every return below removes the socket and folder. The socket is
    // already listening when the child starts, so an early connection waits in its queue.
    ReadySocket ready;
    VD_TRYV(open_ready_socket(ready));
    const int pid = VD_TRY(start_child(elevated_argv(pkexec, target, ready.path), ChildOptions{.null_stdio = true}));
    // A pidfd becomes readable when the process ends, which lets one poll watch for both the word
    // and the end.
    unique_fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    if (!ended) {
        // Saved first, because wait_child may overwrite errno.
        const int err = errno;
        (void)wait_child(pid);
        return vd::fail(vd::os_error_text(err));
    }
    // No time limit: the user may take as long as they like over the prompt.
    for (;;) {
        pollfd fds[2] = {{ready.listener.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return vd::fail(vd::os_error_text(errno));
        }
        // The elevated copy goes on under pkexec, which ends with it.
        if ((fds[0].revents & POLLIN) && heard_ready(ready.listener.get())) return 0;
        // Reached only when no word was heard this round; a connection without the right byte does
        // not stop the waiting.
        if (fds[1].revents & POLLIN) {
            const int code = wait_child(pid);
            // A failing code is passed on at once. Zero is ambiguous, since the copy may have
            // reported its window and then closed normally, so the socket is checked again.
            if (code != 0) return code;
            // One last look: the word may have come just before the end.
            pollfd last{ready.listener.get(), POLLIN, 0};
            // A timeout of 0 only looks: with pkexec gone there is nothing left to wait for.
            if (::poll(&last, 1, 0) == 1 && heard_ready(ready.listener.get())) return 0;
            return -1;
        }
    }
}

std::optional<std::string> take_relaunch_ready_socket() {
    const char* value = std::getenv(relaunch_ready_variable);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    // Copied before the variable is removed, as `value` points into the environment.
    std::string path(value);
    ::unsetenv(relaunch_ready_variable);
    return path;
}

// Failures are passed over in silence, since the window is up either way and the waiting side also
// watches for pkexec's end.
void tell_relaunch_ready(const std::string& ready_socket) {
    auto addr = address_of(ready_socket);
    if (!addr) return;
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return;
    // MSG_NOSIGNAL turns a closed connection into an ignored error instead of a SIGPIPE that could
    // end this copy.
    const char word = '1';
    (void)::send(fd.get(), &word, 1, MSG_NOSIGNAL);
}

}  // namespace vd::desktop
