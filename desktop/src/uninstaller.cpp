/*
 * Turns a Windows uninstall command into an argument vector for a host process. uninstaller_argv
 * resolves the program name to a host path, then appends the arguments split by
 * split_windows_args. A name with a folder part is translated through the drive map, while a bare
 * name is searched for in an ordered list of folders. default_program_search builds that list from
 * our own folder and PATH. Nothing is started here.
 */
#include "uninstaller.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "process.hpp"
#include "vd/base/os_error.hpp"

namespace vd::desktop {

namespace {

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (platform::ascii_lower(text[text.size() - suffix.size() + i]) != platform::ascii_lower(suffix[i])) {
            return false;
        }
    }
    return true;
}

// stat follows symbolic links, so a link to a regular file counts. Permission to execute is not
// checked.
bool is_file(const std::string& host_path) {
    struct stat st {};
    return ::stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `name` in `folder`, matched without regard to ASCII case when no exact
// match exists, as Windows looks names up.
std::optional<std::string> file_in(const std::string& folder, const std::string& name) {
    const std::string exact = folder == "/" ? "/" + name : folder + "/" + name;
    if (is_file(exact)) return exact;
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception. If several names differ only in case, the first one listed wins.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string entry_name = entry.path().filename().string();
        // Folding ASCII case keeps the length, so names of another size cannot match.
        if (entry_name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            same = platform::ascii_lower(entry_name[i]) == platform::ascii_lower(name[i]);
        }
        if (same && is_file(entry.path().string())) return entry.path().string();
    }
    return std::nullopt;
}

// The colon is included so that a drive-relative name such as "C:setup.exe" goes to the drive map
// and not to the folder search.
bool has_folder_part(std::string_view program) {
    return program.find_first_of("\\/:") != std::string_view::npos;
}

// Any dot counts, so "setup.v2" is not tried with ".exe" added.
bool has_extension(std::string_view name) { return name.find('.') != std::string_view::npos; }

}  // namespace

std::vector<std::string> split_windows_args(std::string_view args) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = args.size();
    for (;;) {
        while (i < n && (args[i] == ' ' || args[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        // Quotes may open and close in the middle of an argument: a" "b is one argument, a b. An
        // unclosed quote runs to the end of the text.
        bool quoted = false;
        while (i < n) {
            const char c = args[i];
            if ((c == ' ' || c == '\t') && !quoted) break;
            if (c == '\\') {
                // A run of backslashes is counted whole, since its meaning depends on what
                // follows. Three before a quote give one backslash and a literal quote; two give
                // one backslash and leave the quote to open or close quoting.
                std::size_t slashes = 0;
                while (i < n && args[i] == '\\') ++slashes, ++i;
                if (i < n && args[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                    // An even run leaves the quote to the quote rule below.
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes a doubled quote adds one and quoting goes on, so "a""b" gives a"b.
                if (quoted && i + 1 < n && args[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        // Pushed even when empty, so that "" on its own stays an argument.
        out.push_back(std::move(arg));
    }
    return out;
}

ProgramSearch default_program_search(const platform::DriveMap& drives) {
    ProgramSearch search;
    // Only the address is kept, so the drive map must outlive the search.
    search.drives = &drives;
    search.own_folder = own_folder();
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            // Without a colon the count is npos, which takes all that is left.
            // "/usr/bin::bin:/bin" yields /usr/bin and /bin.
            std::string_view folder = rest.substr(0, colon);
            // An empty entry would mean the current folder, which is never searched.
            if (!folder.empty() && folder.front() == '/') search.path_folders.emplace_back(folder);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return search;
}

vd::Result<std::string, std::string> resolve_program(std::string_view program, const ProgramSearch& search) {
    if (program.empty()) return vd::fail(vd::os_error_text(ENOENT));
    // Tested before anything is looked up, so batch files are refused with or without a folder, in
    // upper or lower case.
    if (ends_with_ci(program, ".bat") || ends_with_ci(program, ".cmd")) {
        return vd::fail(std::string("los archivos por lotes (.bat, .cmd) no se ejecutan"));
    }
    if (has_folder_part(program)) {
        if (search.drives == nullptr) return vd::fail(vd::os_error_text(ENOENT));
        auto host = search.drives->to_host(program);
        if (!host) return vd::fail(host.error().message);
        if (!ends_with_ci(program, ".exe")) {
            auto with_exe = search.drives->to_host(std::string(program) + ".exe");
            if (with_exe && is_file(*with_exe)) return std::move(*with_exe);
        }
        return std::move(*host);
    }
    // A bare name: our own folder, the Windows system folder, the Windows
    // folder, then PATH; never the current folder.
    std::vector<std::string> folders;
    if (!search.own_folder.empty()) folders.push_back(search.own_folder);
    if (search.drives != nullptr) {
        for (const char* win : {"C:\\Windows\\System32", "C:\\Windows"}) {
            // A folder the drive map cannot translate is left out of the search.
            if (auto host = search.drives->to_host(win)) folders.push_back(*host);
        }
    }
    folders.insert(folders.end(), search.path_folders.begin(), search.path_folders.end());
    std::vector<std::string> names;
    if (!has_extension(program)) names.push_back(std::string(program) + ".exe");
    // Host programs carry no extension.
    names.emplace_back(program);
    // Folders are the outer loop, so an earlier folder wins with either name: for "setup", a plain
    // "setup" in the first folder comes before "setup.exe" in the second.
    for (const auto& folder : folders) {
        for (const auto& name : names) {
            if (auto found = file_in(folder, name)) return std::move(*found);
        }
    }
    return vd::fail(vd::os_error_text(ENOENT));
}

vd::Result<std::vector<std::string>, std::string> uninstaller_argv(std::string_view program, std::string_view args,
                                                                   const ProgramSearch& search) {
    auto host = resolve_program(program, search);
    // The resolver's text is passed on unchanged, and the arguments are not looked at.
    if (!host) return vd::fail(std::move(host).error());
    std::vector<std::string> argv{std::move(*host)};
    for (auto& a : split_windows_args(args)) argv.push_back(std::move(a));
    return argv;
}

}  // namespace vd::desktop
