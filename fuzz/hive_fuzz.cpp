// The registry layer over an arbitrary hive file: open, walk, read every
// value and export, none of which may crash or hang. Writes stay out: hivex's
// own writers trust the cells they link and free, and a damaged hive can
// crash them inside the library (seen deleting a key tree), so writing into a
// hive that may be damaged needs isolation of its own.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>

#include "vd/platform/paths.hpp"
#include "vd/platform/reg_export.hpp"
#include "vd/platform/registry.hpp"

namespace {

using namespace vd::platform;

const std::string& installation_root() {
    static const std::string root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vd-hive-fuzz-XXXXXX").string();
        std::string dir = ::mkdtemp(tmpl.data());
        std::filesystem::create_directories(dir + "/Windows/System32/config");
        static const std::string to_remove = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(to_remove, ec);
        });
        return dir;
    }();
    return root;
}

void walk(Registry& reg, const RegKey& key, int depth) {
    if (depth > 8) return;
    if (auto values = reg.values(key))
        for (const RegValue& v : *values) (void)v.text(), (void)v.strings(), (void)v.dword_value();
    auto names = reg.subkeys(key);
    if (!names) return;
    int n = 0;
    for (const std::string& name : *names) {
        if (++n > 32) break;
        walk(reg, subkey(key, name), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string root = installation_root();
    const std::string file = root + "/Windows/System32/config/SOFTWARE";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    static const DriveMap drives = *DriveMap::from_list({Drive{'C', root, DriveType::fixed}});
    auto reg = make_hive_registry(drives);
    const RegKey software{RegRoot::local_machine, "SOFTWARE"};
    walk(*reg, software, 0);
    (void)export_reg_text(*reg, software);
    (void)reg->users();
    return 0;
}
