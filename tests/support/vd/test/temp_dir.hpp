#pragma once
// A private folder for one test, removed with everything in it at the end.
// Creating it is checked: a test never runs against a folder it does not own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vd::test {

class TempDir {
public:
    // "<base>/<stem>-XXXXXX"; throws std::runtime_error (a failed test) when
    // the folder cannot be made.
    explicit TempDir(std::string_view stem = "vd-test",
                     const std::filesystem::path& base = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Creates the folder `rel` (with its parents) and returns its path.
    std::filesystem::path mkdir(std::string_view rel) const;
    // A file of `size` bytes of "x".
    void touch(std::string_view rel, std::size_t size = 1) const;

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

// A file of `size` bytes last written `age_seconds` ago (negative: in the
// future), parents created; a link at the path is not followed.
void write_dated_file(const std::filesystem::path& path, std::uint64_t size, std::int64_t age_seconds,
                      char fill = 'x');

}  // namespace vd::test
