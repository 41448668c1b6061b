#include "portable.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "pipe_client.hpp"
#include "process.hpp"

namespace vd::desktop {

PortableService::PortableService(std::string folder, std::function<bool()> probe)
    : folder_(std::move(folder)), probe_(std::move(probe)) {}

void PortableService::start() {
    if (folder_.empty()) return;
    struct stat st {};
    const std::string flag = folder_ + "/" + std::string(portable_flag_name);
    if (::stat(flag.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (probe_()) return;
    auto pid = start_child({folder_ + "/" + std::string(service_program_name), "--console"},
                           ChildOptions{.null_stdio = true});
    if (!pid) return;
    {
        std::lock_guard lock(mutex_);
        // An earlier child is let go, still running.
        child_ = *pid;
        set_portable_service_pid(child_);
    }
    for (int i = 0; i < portable_probes; ++i) {
        if (probe_()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(portable_probe_wait_ms));
    }
}

void PortableService::stop() {
    std::lock_guard lock(mutex_);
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
