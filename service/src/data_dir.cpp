/*
 * Decides where the service's data lives and answers small questions about the process, the clock
 * and identifiers. The directory is chosen in order: the environment value, the portable folder
 * beside the executable, then the fixed default. The functions keep no state, so each call looks
 * at the environment and the disk again.
 */
#include "data_dir.hpp"

#include "vd/base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace vd::service {

namespace fs = std::filesystem;

std::optional<fs::path> current_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

std::optional<fs::path> portable_data_dir(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    // A bare file name has no parent path; without this check the flag would be looked up in the
    // working directory.
    if (folder.empty()) return std::nullopt;
    std::error_code ec;
    // Links are followed on purpose: a linked flag still marks the copy portable.
    if (!fs::is_regular_file(folder / "portable.flag", ec) || ec) return std::nullopt;
    return folder / "data";
}

fs::path data_dir_from(const char* env_value, const std::optional<fs::path>& executable) {
    if (env_value != nullptr) return fs::path(env_value);
    if (executable) {
        if (auto portable = portable_data_dir(*executable)) return *portable;
    }
    return fs::path(kDefaultDataDir);
}

fs::path data_dir() {
    return data_dir_from(std::getenv("VELDRIN_DATA_DIR"), current_executable());
}

bool is_elevated() { return ::geteuid() == 0; }

uint64_t unix_now() {
    using namespace std::chrono;
    auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // A negative count cast to unsigned would become a huge time, so it is cut to 0.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

bool is_uuid_like(std::string_view text) {
    if (text.size() != 36) return false;
    for (unsigned char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

}  // namespace vd::service
