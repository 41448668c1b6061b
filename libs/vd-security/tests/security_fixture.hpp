#pragma once
// A data directory of its own for each test, with its checked security
// folder, and small helpers to look at the files the library writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "vd/security/folder.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::security::test {

class SecurityFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty()) << "no temporary folder";
        data_dir = (tmp.path() / "data").string();
        auto opened = open_security_folder(data_dir, ::geteuid());
        ASSERT_TRUE(opened) << opened.error().message;
        folder = std::move(*opened);
    }

    std::filesystem::path file(const std::string& name) const { return std::filesystem::path(folder->path) / name; }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(file(name), std::ios::binary) << bytes;
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

    vd::test::TempDir tmp;
    std::string data_dir;
    std::unique_ptr<SecurityFolder> folder;
};

}  // namespace vd::security::test
