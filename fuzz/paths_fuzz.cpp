// Path text comes from clients (restore destinations, startup ids) and from the
// configuration (VELDRIN_DRIVES): none of it may crash the service.
#include "vd/clean/clean.hpp"
#include "vd/platform/paths.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto parsed = vd::platform::parse_win_path(text)) {
        std::string formatted = vd::platform::format_win_path(*parsed);
        // Formatting is a normal form: taking it apart again gives the same path.
        auto again = vd::platform::parse_win_path(formatted);
        if (!again || vd::platform::format_win_path(*again) != formatted) __builtin_trap();
        // The canonical form is the same path as every spelling of it, and lies within its parent.
        auto canonical = vd::platform::CanonicalPath::parse(text);
        auto reread = vd::platform::CanonicalPath::parse(formatted);
        if (!canonical || !reread || !same_path(*canonical, *reread) || canonical->text() != formatted)
            __builtin_trap();
        if (canonical->depth() > 0) {
            auto parent = vd::platform::CanonicalPath::parse(vd::platform::win_parent(formatted));
            if (!parent || !canonical->is_below(*parent) || canonical->is_within(*canonical) == false) __builtin_trap();
        }
    }
    (void)vd::platform::display_text(text);
    (void)vd::platform::DriveMap::parse(text);
    (void)vd::platform::win_parent(text);
    (void)vd::platform::win_file_name(text);

    // Split the input into a pattern and a name at the first NUL.
    std::size_t cut = text.find('\0');
    if (cut != std::string_view::npos)
        (void)vd::clean::name_matches(text.substr(0, cut), text.substr(cut + 1));
    return 0;
}
