#pragma once
// Windows path components by the platform's own rules (the prefix forms
// C:, \\server\share, \\?\…, \\?\UNC\…, \\?\C:, \\.\device), as text.

#include <string_view>
#include <vector>

namespace vd::security {

struct WinComponents {
    enum class Kind { prefix, root, cur_dir, parent_dir, name };
    struct Item {
        Kind kind;
        std::string_view text;  // a view into the parsed path ("\" for the root)
    };
    std::vector<Item> items;
    bool has_prefix = false;
    bool has_root = false;  // a physical root, or the implicit one of every prefix but C:

    bool is_absolute() const noexcept { return has_prefix && has_root; }
    // A parent exists when the last component is a name, "." or "..".
    bool has_parent() const noexcept;
};

WinComponents win_components(std::string_view path);

}  // namespace vd::security
