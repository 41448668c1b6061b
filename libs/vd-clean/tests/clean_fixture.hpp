/*
 * Creates throwaway folders that play the part of Windows drives and fills them with files of a
 * chosen size and age. Installation owns the folder behind C: and those of the extra drives, and
 * deletes them all when it is destroyed. Drives must be added before drive_map is called, because
 * the map is built from the list as it stands then.
 */
#pragma once
// A Windows installation built on the host for cleaning tests: C: maps to a
// private temporary folder; files get chosen sizes and last-write times.

#include "vd/clean/clean.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vd::clean::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const char* stem, const fs::path& base = fs::temp_directory_path()) {
    // mkdtemp replaces the six X characters in place, so the name has to be in a writable string.
    std::string tmpl = (base / (std::string{stem} + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
}

struct Installation {
    fs::path root = make_temp_dir("vd-clean-c");
    std::vector<platform::Drive> extra;  // further drives, each its own temp folder

    Installation() = default;
    // C: inside `base` (a chosen file system).
    explicit Installation(const fs::path& base) : root(make_temp_dir("vd-clean-c", base)) {}
    // The destructor deletes the folders, so a copy would delete them while the first object still
    // uses them.
    Installation(const Installation&) = delete;
    ~Installation() {
        // The error_code overloads keep a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
        for (const auto& d : extra) fs::remove_all(d.host_root, ec);
    }

    fs::path add_drive(char letter, platform::DriveType type) {
        fs::path p = make_temp_dir("vd-clean-drive");
        extra.push_back({letter, p.string(), type});
        return p;
    }

    fs::path dir(const std::string& rel) const {
        fs::create_directories(root / rel);
        return root / rel;
    }

    // A file of `size` bytes last written `age_seconds` ago (negative: in the future).
    static void write_file(const fs::path& p, std::uint64_t size, std::int64_t age_seconds) {
        fs::create_directories(p.parent_path());
        { std::ofstream{p, std::ios::binary} << std::string(size, 'v'); }
        // The stream was closed at the end of its own block, so no late flush can overwrite the
        // time set below.
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        struct timespec times[2] = {now, now};
        // Element 1 is the last write; the access time stays at now. An age of 3600 gives one hour
        // ago, and -3600 one hour ahead.
        times[1].tv_sec -= age_seconds;
        ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // The default age is one day, well past the catalogue's one-hour rule, so a plain file counts
    // as old.
    fs::path file(const std::string& rel, std::uint64_t size = 100, std::int64_t age_seconds = 86400) const {
        write_file(root / rel, size, age_seconds);
        return root / rel;
    }
    void link(const fs::path& target, const std::string& rel) const {
        fs::create_directories((root / rel).parent_path());
        fs::create_symlink(target, root / rel);
    }

    platform::DriveMap drive_map() const {
        // C: is always present, fixed and first; the added drives follow in the order they were
        // added.
        std::vector<platform::Drive> drives{{'C', root.string(), platform::DriveType::fixed}};
        drives.insert(drives.end(), extra.begin(), extra.end());
        auto map = platform::DriveMap::from_list(std::move(drives));
        if (!map) throw std::runtime_error(map.error().message);
        return std::move(*map);
    }
    CleanContext context() const { return build_clean_context(drive_map(), "C:", std::nullopt); }
};

}  // namespace vd::clean::testing
