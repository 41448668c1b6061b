// Screen captures of a 1920x1080x24 Xvfb through MIT-SHM against the
// XGetImage fallback (the image copied through the socket), alternating so
// both see the same machine. Prints milliseconds per capture and the ratio.
//
//   remote_capture_bench [captures per method, default 100]

#include "vd/remote/x11/devices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Xvfb on a display it picks itself; the display name once it accepts
// connections, empty when it did not start.
std::string start_xvfb(pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    pid_t xvfb = -1;
    const std::string display = start_xvfb(xvfb);
    if (display.empty()) {
        std::fprintf(stderr, "no se pudo arrancar Xvfb\n");
        return 1;
    }
    auto shm = vd::remote::x11::new_screen_capturer({.display = display, .shared_memory = true});
    auto get_image = vd::remote::x11::new_screen_capturer({.display = display, .shared_memory = false});
    int status = 0;
    // One capture each first: connections, the segment and the first image.
    if (!shm->capture().has_value() || !get_image->capture().has_value()) {
        std::fprintf(stderr, "la captura falló\n");
        status = 1;
    } else {
        // Each into a buffer of its own that it gets back, as the push
        // thread hands its buffer back every cycle.
        std::vector<double> shm_ms, get_ms;
        vd::remote::Frame shm_frame, get_frame;
        for (int i = 0; i < rounds; ++i) {
            for (auto* samples : {&shm_ms, &get_ms}) {
                const bool is_shm = samples == &shm_ms;
                auto& capturer = is_shm ? shm : get_image;
                const auto start = Clock::now();
                auto done = capturer->capture_into(is_shm ? shm_frame : get_frame);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (!done.has_value()) status = 1;
                samples->push_back(ms);
            }
        }
        const double a = median(shm_ms), b = median(get_ms);
        std::printf("captura 1920x1080 (mediana de %d): XShm %.2f ms, XGetImage %.2f ms, proporción XShm/XGetImage %.2f\n",
                    rounds, a, b, b > 0 ? a / b : 0.0);
    }
    shm.reset();
    get_image.reset();
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    return status;
}
