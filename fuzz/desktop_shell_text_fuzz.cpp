// Text the desktop program takes from the service and the interface: the
// argument text of an uninstall command, addresses to open, a chooser's
// output. None of it may crash the program, and the command-line split
// must agree with the quoting that produces such a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "ports.hpp"
#include "vd/base/utf8.hpp"
#include "vd/platform/wide_text.hpp"
#include "uninstaller.hpp"

namespace {

// One argument quoted so that the Windows rules read it back unchanged.
std::string quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out.push_back(c);
    }
    out.append(slashes * 2, '\\');
    out.push_back('"');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto args = vd::desktop::split_windows_args(text);
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + quote(a);
    if (vd::desktop::split_windows_args(line) != args) __builtin_trap();

    const std::string_view trimmed = vd::platform::trim_white_space(text);
    if (vd::platform::trim_white_space(trimmed) != trimmed) __builtin_trap();
    (void)vd::desktop::allowed_url(trimmed);
    (void)vd::desktop::picked_path(static_cast<int>(size % 4), text, vd::platform::DriveMap());
    (void)vd::lossy_utf8(text);
    return 0;
}
