#pragma once
// A deleted-file scan of an image file, run in place as its job would run it.

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "vd/base/unique_fd.hpp"
#include "vd/recover/dev.hpp"
#include "vd/recover/scan_job.hpp"

namespace vd::recover::test {

inline SharedSource open_image_file(const std::filesystem::path& path) {
    vd::unique_fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    auto source = source_from_fd(std::move(fd), path.string());
    return source ? *source : nullptr;
}

struct Scanned {
    std::shared_ptr<RecoveryState> state = std::make_shared<RecoveryState>();
    SharedScanResult scan;
};

// Runs the scan thread's body in place and stores its result, as a job would.
inline Scanned scan_image(const std::filesystem::path& path) {
    Scanned s;
    RecoverScanJob job{{ipc::SourceKind::image, "C:\\img"}, s.state, open_image_file(path),
                       std::make_shared<std::atomic<bool>>(false), std::nullopt, ipc::RecoverMode::deleted};
    run_recover_scan(std::move(job), {});
    s.scan = s.state->last_scan();
    return s;
}

}  // namespace vd::recover::test
