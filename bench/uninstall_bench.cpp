// The uninstaller over generated installations: `list` of 1,000, 2,000 and
// 4,000 installed applications registered in 10 user hives, each beside
// `hivexregedit --export` of the same hives' Uninstall keys, with the time
// per application to show the growth is linear; and a leftover search whose
// roots hold a generated tree of 100,000 folders, beside `find -P -xdev -type
// d` over the same roots. Each run reads the hives afresh. Prints the best of
// five for each and the ratio to its baseline. The list measured is the
// library's, whole, whatever part of it a reply could carry.
//
//   uninstall_bench [folders] [work folder]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "baseline.hpp"
#include "timing.hpp"
#include "vd/base/log.hpp"
#include "vd/platform/hive_builder.hpp"
#include "vd/platform/installation.hpp"
#include "vd/uninstall/host.hpp"
#include "vd/uninstall/leftovers.hpp"
#include "vd/uninstall/profile.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned users = 10;
constexpr unsigned list_sizes[] = {100, 200, 400};  // applications per user hive

std::string sid_of(unsigned u) { return fmt::format("S-1-5-21-1000-2000-3000-{}", 1001 + u); }

double run(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    if (vd::bench::run_baseline(args, false) != 0) {
        std::fprintf(stderr, "%s falló\n", args[0].c_str());
        std::exit(1);
    }
    return vd::bench::seconds_since(start);
}

using vd::bench::timed;

// A hive file filled through hivexregedit --merge: one process per hive
// instead of one commit per value.
void fill_hive(const fs::path& hive, const std::string& reg_text, const fs::path& scratch) {
    if (!vd::platform::write_empty_hive(hive.string())) std::exit(1);
    std::ofstream(scratch) << reg_text;
    run({"hivexregedit", "--merge", "--prefix", "HKEY_USERS\\X", hive.string(), scratch.string()});
}

std::string user_reg(unsigned u, unsigned apps_per_user) {
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    out += "[HKEY_USERS\\X\\Software]\n\n[HKEY_USERS\\X\\Software\\Microsoft]\n\n"
           "[HKEY_USERS\\X\\Software\\Microsoft\\Windows]\n\n"
           "[HKEY_USERS\\X\\Software\\Microsoft\\Windows\\CurrentVersion]\n\n"
           "[HKEY_USERS\\X\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall]\n\n";
    for (unsigned a = 0; a < apps_per_user; ++a) {
        out += fmt::format("[HKEY_USERS\\X\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App{}-{}]\n", u, a);
        out += fmt::format("\"DisplayName\"=\"Aplicación {} del usuario {}\"\n", a, u);
        out += "\"Publisher\"=\"Editorial de pruebas\"\n\"DisplayVersion\"=\"1.2.3\"\n";
        out += fmt::format("\"InstallLocation\"=\"C:\\\\Users\\\\user{}\\\\AppData\\\\Local\\\\Programs\\\\App{}\"\n", u, a);
        out += fmt::format("\"UninstallString\"=\"C:\\\\Users\\\\user{}\\\\AppData\\\\Local\\\\Programs\\\\App{}\\\\unins.exe\"\n", u, a);
        out += "\"EstimatedSize\"=dword:00001000\n\n";
    }
    return out;
}

std::string software_reg() {
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    out += "[HKEY_USERS\\X\\Microsoft]\n\n[HKEY_USERS\\X\\Microsoft\\Windows NT]\n\n"
           "[HKEY_USERS\\X\\Microsoft\\Windows NT\\CurrentVersion]\n\n"
           "[HKEY_USERS\\X\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList]\n\n";
    for (unsigned u = 0; u < users; ++u) {
        out += fmt::format("[HKEY_USERS\\X\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\{}]\n", sid_of(u));
        out += fmt::format("\"ProfileImagePath\"=\"C:\\\\Users\\\\user{}\"\n\n", u);
    }
    return out;
}

// Folders below the search roots: the searched application's own folders
// hold deep trees (sized by the search), the rest are other programs' trees.
void make_tree(const fs::path& c, std::size_t folders) {
    std::vector<fs::path> roots{c / "ProgramData", c / "Program Files"};
    for (unsigned u = 0; u < users; ++u) {
        const fs::path p = c / fmt::format("Users/user{}", u);
        roots.push_back(p / "AppData/Roaming");
        roots.push_back(p / "AppData/Local");
    }
    const std::vector<fs::path> own{c / "ProgramData/Zenit Painter", c / "Program Files/Zenit Painter",
                                    c / "Users/user0/AppData/Roaming/Zenit/Painter"};
    std::size_t made = 0;
    // A fifth in the application's own folders, 10 per level.
    for (std::size_t i = 0; made < folders / 5; ++i, ++made)
        fs::create_directories(own[i % own.size()] / fmt::format("d{}", i / 100) / fmt::format("e{}", i % 100));
    for (std::size_t i = 0; made < folders; ++i, ++made)
        fs::create_directories(roots[i % roots.size()] / fmt::format("Vendor{}", i / 400) /
                               fmt::format("Product{}", i / 20 % 20) / fmt::format("f{}", i % 20));
}

std::shared_ptr<const vd::platform::Installation> installation_over(const fs::path& c) {
    auto map = vd::platform::DriveMap::from_list({{'C', c.string(), vd::platform::DriveType::fixed}});
    auto folders = vd::platform::windows_folders(*map, "C:", std::string("C:\\Windows"));
    vd::platform::WindowsEnv env;
    env.set("SystemDrive", "C:");
    env.set("SystemRoot", "C:\\Windows");
    env.set("ProgramFiles", "C:\\Program Files");
    env.set("ProgramData", "C:\\ProgramData");
    return std::make_shared<const vd::platform::Installation>(std::move(*map), std::move(folders), std::move(env));
}

// One installation: SOFTWARE with the profile list and 10 user hives of
// `apps_per_user` applications each.
void make_installation(const fs::path& c, unsigned apps_per_user, const fs::path& work) {
    const fs::path config = c / "Windows/System32/config";
    fs::create_directories(config);
    fill_hive(config / "SOFTWARE", software_reg(), work / "software.reg");
    for (unsigned u = 0; u < users; ++u) {
        const fs::path profile = c / fmt::format("Users/user{}", u);
        fs::create_directories(profile);
        fill_hive(profile / "NTUSER.DAT", user_reg(u, apps_per_user), work / "user.reg");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t folders = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    const fs::path work = argc > 2 ? fs::path{argv[2]} : fs::temp_directory_path() / "vd-uninstall-bench";
    vd::log::set_filter("warn");
    fs::remove_all(work);
    const auto started = Clock::now();
    const auto install_dir = [&](unsigned per_user) { return work / fmt::format("c{}", per_user); };
    for (unsigned per_user : list_sizes) make_installation(install_dir(per_user), per_user, work);
    const auto generated = Clock::now();
    // The leftover search runs over the largest installation.
    const fs::path c = install_dir(std::end(list_sizes)[-1]);
    make_tree(c, folders);
    std::fprintf(stderr, "generado: colmenas %.1f s, carpetas %.1f s\n",
                 std::chrono::duration<double>(generated - started).count(),
                 std::chrono::duration<double>(Clock::now() - generated).count());

    // Baseline: one export per hive of its Uninstall key.
    const auto export_all = [&](const fs::path& root) {
        double t = 0;
        for (unsigned u = 0; u < users; ++u)
            t += run({"hivexregedit", "--export", (root / fmt::format("Users/user{}/NTUSER.DAT", u)).string(),
                      "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"});
        return t;
    };
    std::vector<std::string> find_args{"find", "-P", (c / "ProgramData").string(), (c / "Program Files").string(),
                                       (c / "Users").string(), "-xdev", "-type", "d"};

    bool all_listed = true;
    for (unsigned per_user : list_sizes) {
        const fs::path root = install_dir(per_user);
        std::size_t listed = 0;
        double best_list = 1e9, best_export = 1e9;
        for (int round = 0; round < 5; ++round) {
            best_export = std::min(best_export, export_all(root));
            best_list = std::min(best_list, timed([&] {
                auto host = vd::uninstall::installation_host(installation_over(root));
                listed = host.list_installed_apps().size();
            }));
        }
        all_listed = all_listed && listed == users * per_user;
        std::printf("list: %zu aplicaciones en %.3f s (%.1f µs cada una); hivexregedit --export: %.3f s; ratio %.2f\n",
                    listed, best_list, best_list / static_cast<double>(std::max<std::size_t>(listed, 1)) * 1e6,
                    best_export, best_list / best_export);
        std::fflush(stdout);
    }

    std::size_t found = 0;
    double best_search = 1e9, best_find = 1e9;
    for (int round = 0; round < 5; ++round) {
        best_find = std::min(best_find, run(find_args));
        // The search alone: the application list it is handed is made beforehand.
        auto inst = installation_over(c);
        auto host = vd::uninstall::installation_host(inst);
        const auto others = host.list_installed_apps();
        best_search = std::min(best_search, timed([&] {
            vd::uninstall::InstalledApp app;
            app.id = "bench";
            app.name = "Zenit Painter";
            app.publisher = "Zenit";
            const auto ctx = vd::uninstall::profile_context(*inst);
            found = vd::uninstall::search_leftovers(app, ctx, host, inst->drives(), others).size();
        }));
    }
    std::printf("leftovers: %zu restos sobre %zu carpetas en %.3f s; find: %.3f s; ratio %.2f\n", found, folders,
                best_search, best_find, best_search / best_find);
    std::fflush(stdout);
    fs::remove_all(work);
    return all_listed ? 0 : 1;
}
