#pragma once
// Portable mode: when `portable.flag` (a regular file) lies beside the
// desktop program and no service answers, the program starts the service
// beside it in console mode, keeps the child and ends it on the way out.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vd::desktop {

inline constexpr std::string_view portable_flag_name = "portable.flag";
inline constexpr std::string_view service_program_name = "veldrin-service";
inline constexpr int portable_probes = 50;
inline constexpr int portable_probe_wait_ms = 100;

// Whether `folder` holds the flag as a regular file.
bool portable_marked(const std::string& folder);

class PortableService {
public:
    // `folder`: where the flag and the service program are looked for (the
    // desktop program's own); `probe`: true when a service answers `ping`.
    PortableService(std::string folder, std::function<bool()> probe);
    ~PortableService() = default;
    PortableService(const PortableService&) = delete;
    PortableService& operator=(const PortableService&) = delete;

    // Blocks until the started service answers or the probes give up (about 5 s).
    void start();
    // Ends the child at once and waits for it; nothing when there is none.
    void stop();
    bool has_child();
    int child_pid();
    // Why the last service started here ended before it answered (the last
    // line it wrote), in words for the user; none while all is well.
    std::optional<std::string> failure();

private:
    std::string folder_;
    std::function<bool()> probe_;
    std::mutex mutex_;  // guards child_
    int child_ = 0;
    std::optional<std::string> failure_;  // guarded by mutex_
};

}  // namespace vd::desktop
