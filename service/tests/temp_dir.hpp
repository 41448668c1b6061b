/*
 * Makes a uniquely named folder under the system's temporary path and deletes it, contents
 * included, when the object goes out of scope. Copying is disabled, so one object owns each
 * folder. The two helpers write and read whole files as raw bytes.
 */
#pragma once
// A private folder for one test, removed with everything in it at the end.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vd::service::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vd-service-XXXXXX").string();
        // mkdtemp rewrites the six X's inside pattern and returns a pointer into it, so the path
        // must be copied out before pattern is destroyed.
        char* made = ::mkdtemp(pattern.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) {
            // Tests may leave read-only folders behind; open them up first.
            for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                // is_directory follows links; without the symlink test, a link's target outside
                // the folder would get new permissions. Opening happens before increment, which is
                // what enters the folder.
                if (it->is_directory(ec) && !it->is_symlink(ec)) {
                    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                 std::filesystem::perm_options::add, ec);
                }
            }
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The parent folder must exist already, since a stream creates the file but no folders.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vd::service::testing
