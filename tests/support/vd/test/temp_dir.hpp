#pragma once
// A private folder for one test under the system's temporary folder,
// removed with everything in it at the end.

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

struct TempDir {
    std::filesystem::path root;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vd-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) root = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path mkdir(const std::string& rel) {
        std::filesystem::create_directories(root / rel);
        return root / rel;
    }
    // A file of `size` bytes of "x".
    void touch(const std::string& rel, std::size_t size = 1) { std::ofstream{root / rel} << std::string(size, 'x'); }
};
