// The registry layer over an arbitrary hive file: open, walk, read every
// value (one key at a time and a key's subkeys at once), export, then write and delete, none of which may crash or hang
// (hivex's writers can crash on a damaged hive; the layer rehearses every
// change in a forked copy first).

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "vd/platform/paths.hpp"
#include "vd/platform/reg_export.hpp"
#include "vd/platform/registry.hpp"

namespace {

using namespace vd::platform;

const std::string& installation_root() {
    static const std::string root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vd-hive-fuzz-XXXXXX").string();
        // Without its folder the target has nothing to fuzz: stop at once.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::string dir = tmpl;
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
    static constexpr std::string_view asked[] = {"DisplayName", "", "EstimatedSize", "ñandú"};
    if (auto each = reg.subkey_values(key, asked))
        for (const RegSubkeyValues& e : *each)
            for (const auto& v : e.values)
                if (v) (void)v->text(), (void)v->dword_value();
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
    (void)reg->set_value(RegKey{RegRoot::local_machine, "SOFTWARE\\Veldrin\\Fuzz"}, RegValue::sz("v", "x"),
                         KeyCreate::create);
    (void)reg->delete_tree(RegKey{RegRoot::local_machine, "SOFTWARE\\Veldrin"});
    // A commit writes a fresh sibling; remove any leftovers of a failed one.
    for (const auto& e : std::filesystem::directory_iterator(root + "/Windows/System32/config"))
        if (e.path().filename() != "SOFTWARE") std::filesystem::remove(e.path());
    return 0;
}
