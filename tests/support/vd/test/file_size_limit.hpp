#pragma once
// A save that cannot complete, on any file system and without mounting one:
// while this lives, a write past `bytes` of a file fails with EFBIG (the soft
// RLIMIT_FSIZE of the process, with SIGXFSZ ignored). Files already larger
// than that are read as usual.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace vd::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace vd::test
