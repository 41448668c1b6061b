/*
 * Gives tests a private folder that disappears with its owner, along with helpers to write, read
 * and back-date files. The folder is created under a unique name by the constructor and emptied
 * and removed by the destructor.
 */
#include "vd/test/temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace vd::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view stem, const fs::path& base) {
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real path.
    std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no se pudo crear la carpeta temporal " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors go into ec because a destructor must not throw; what cannot be removed is left
    // behind.
    std::error_code ec;
    // Tests may leave read-only folders behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Links are left out because permissions() follows them and would change a folder outside
        // this one. The mode is set before the iterator moves on, so it can enter the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::mkdir(std::string_view rel) const {
    fs::create_directories(path_ / rel);
    return path_ / rel;
}

void TempDir::touch(std::string_view rel, std::size_t size) const { write_file(path_ / rel, std::string(size, 'x')); }

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_dated_file(const fs::path& path, std::uint64_t size, std::int64_t age_seconds, char fill) {
    fs::create_directories(path.parent_path());
    write_file(path, std::string(size, fill));
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The first entry is the access time, the second the modification time. Only the second moves:
    // an age of 3600 dates the file one hour back.
    struct timespec times[2] = {now, now};
    times[1].tv_sec -= age_seconds;
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace vd::test
