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

Status ensure_private_dir(const fs::path& dir) {
    if (dir.empty()) return fail(ErrorCode::io, "la carpeta de datos está vacía");
    // Walk down from the first missing folder so that only what we create
    // gets our mode; existing folders keep theirs.
    std::vector<fs::path> missing;
    fs::path cursor = dir;
    std::error_code ec;
    while (!cursor.empty() && !fs::exists(cursor, ec)) {
        missing.push_back(cursor);
        fs::path parent = cursor.parent_path();
        if (parent == cursor) break;
        cursor = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
            return fail(ErrorCode::io, fmt::format("{}: {}", it->string(), std::strerror(errno)));
        }
        // mkdir honours the umask; set the mode exactly, on the folder itself
        // and never through a link that might have been put in its place.
        unique_fd folder(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || ::fchmod(folder.get(), 0755) != 0) {
            return fail(ErrorCode::io, fmt::format("{}: {}", it->string(), std::strerror(errno)));
        }
    }
    if (!fs::is_directory(dir, ec)) {
        return fail(ErrorCode::io, fmt::format("{}: no es una carpeta", dir.string()));
    }
    return ok();
}

bool is_elevated() { return ::geteuid() == 0; }

uint64_t unix_now() {
    using namespace std::chrono;
    auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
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
