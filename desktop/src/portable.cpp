/*
 * Starts the service program as a child process, watches it until it answers or dies, and kills it
 * when stop is called. start probes first, so a service that already answers keeps a second one
 * from being launched; the child's output comes back through a pipe, and its last line becomes the
 * failure text if the child ends early. The pid is kept twice, in child_ and in the pipe client's
 * trusted pid, and the two are set and cleared together under the mutex.
 */
#include "portable.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pipe_client.hpp"
#include "process.hpp"
#include "vd/base/unique_fd.hpp"
#include "vd/base/utf8.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::desktop {

PortableService::PortableService(std::string folder, std::function<bool()> probe)
    : folder_(std::move(folder)), probe_(std::move(probe)) {}

bool portable_marked(const std::string& folder) {
    // An empty folder would otherwise look for the flag at the root of the file system.
    if (folder.empty()) return false;
    struct stat st {};
    const std::string flag = folder + "/" + std::string(portable_flag_name);
    return ::stat(flag.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// What the service has written so far; only the tail is kept, its last line is what counts.
void drain(int fd, std::string& said) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            said.append(buf, static_cast<std::size_t>(n));
            // Cutting from 16384 down to 8192 leaves room to grow, so the text is not shifted on
            // every read.
            if (said.size() > 16384) said.erase(0, said.size() - 8192);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // End of output, an empty non-blocking pipe and any other error all stop here, keeping
            // what was read.
            return;
        }
    }
}

// A log line without its colours and its "TIME LEVEL target: " head.
std::string log_message(std::string_view line) {
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            // Runs to the sequence's final byte, between @ and ~. In ESC[32mINFO the index stops
            // on m, and the loop's own step then moves to I.
            i += 2;
            while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
            continue;
        }
        plain.push_back(line[i]);
    }
    const auto words = platform::split_white_space(plain);
    // The search starts at the third word, so "T10:00:00Z INFO svc: no port" gives "no port". The
    // pointer difference is an offset only because the words are views into plain, which must not
    // change in between.
    if (words.size() >= 3 && words[0].ends_with('Z') && words[0].find('T') != std::string_view::npos) {
        if (const auto head = plain.find(": ", static_cast<std::size_t>(words[2].data() - plain.data()));
            head != std::string::npos)
            return plain.substr(head + 2);
    }
    return plain;
}

std::string failure_text(const std::string& said) {
    std::string_view last = platform::trim_white_space(said);
    if (const auto nl = last.rfind('\n'); nl != std::string_view::npos) last = last.substr(nl + 1);
    const std::string message = log_message(last);
    std::string_view text = platform::trim_white_space(message);
    // The cut counts bytes and can split a UTF-8 character, hence the lossy_utf8 below.
    if (text.size() > 400) text = text.substr(text.size() - 400);
    if (text.empty()) return "El servicio portátil se cerró al empezar, sin decir por qué.";
    return "El servicio portátil no pudo empezar: " + vd::lossy_utf8(text);
}

}  // namespace

void PortableService::start() {
    if (!portable_marked(folder_)) return;
    if (probe_()) return;
    // The service's own words reach us while it starts, so a service that
    // cannot listen is told to the user; once it answers, nobody reads them
    // any more and its writes fail (it ignores SIGPIPE).
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    unique_fd read_end(fds[0]), write_end(fds[1]);
    // The loop below reads between probes and must not hang on a silent child.
    if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return;
    auto pid = start_child({folder_ + "/" + std::string(service_program_name), "--console"},
                           ChildOptions{.null_stdin = true, .output_fd = write_end.get()});
    // With our copy closed, the child's exit can show as end of file.
    write_end = unique_fd();
    if (!pid) return;
    {
        std::lock_guard lock(mutex_);
        // An earlier child is let go, still running.
        child_ = *pid;
        failure_.reset();
        set_portable_service_pid(child_);
    }
    std::string said;
    for (int i = 0; i < portable_probes; ++i) {
        if (probe_()) return;
        drain(read_end.get(), said);
        int status = 0;
        // A returned pid means the child has ended and is reaped. The system may reuse that
        // number, so it must stop being trusted.
        if (::waitpid(*pid, &status, WNOHANG) == *pid) {
            // Picks up what the child wrote between the last read and its exit.
            drain(read_end.get(), said);
            std::lock_guard lock(mutex_);
            // A later start may have stored its own child here, which must not be cleared.
            if (child_ == *pid) {
                child_ = 0;
                set_portable_service_pid(0);
            }
            failure_ = failure_text(said);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(portable_probe_wait_ms));
    }
}

std::optional<std::string> PortableService::failure() {
    std::lock_guard lock(mutex_);
    return failure_;
}

void PortableService::stop() {
    // Held through the kill and the wait, so no other method sees the pid of a child being ended.
    std::lock_guard lock(mutex_);
    // Signalling pid 0 would hit our own process group.
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    (void)wait_child(child_);
    child_ = 0;
    set_portable_service_pid(0);
}

bool PortableService::has_child() {
    std::lock_guard lock(mutex_);
    return child_ > 0;
}

int PortableService::child_pid() {
    std::lock_guard lock(mutex_);
    return child_;
}

}  // namespace vd::desktop
