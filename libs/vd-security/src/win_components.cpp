/*
 * Splits the text of a Windows path into prefix, root and components, without asking the file
 * system. The prefix is recognised first, because its kind decides whether "/" separates and
 * whether "." is kept in the rest of the path. Nothing is resolved: ".." stays an item of its own.
 */
#include "win_components.hpp"

#include <string>

namespace vd::security {

namespace {

enum class PrefixKind { none, verbatim, verbatim_unc, verbatim_disk, device_ns, unc, disk };

// len counts bytes from the start of the path and leaves out the separator after the prefix, which
// win_components then reads as the root.
struct Prefix {
    PrefixKind kind = PrefixKind::none;
    std::size_t len = 0;
    bool verbatim() const noexcept {
        return kind == PrefixKind::verbatim || kind == PrefixKind::verbatim_unc || kind == PrefixKind::verbatim_disk;
    }
};

constexpr bool is_sep(char c) noexcept { return c == '\\' || c == '/'; }
constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the next component and where the text after its separator starts.
struct Next {
    std::size_t len;
    std::string_view rest;
};
Next next_component(std::string_view path, bool verbatim) {
    for (std::size_t i = 0; i < path.size(); ++i)
        if (verbatim ? path[i] == '\\' : is_sep(path[i])) return {i, path.substr(i + 1)};
    // With no separator left, rest is empty, so a missing share shows up as a second component of
    // length 0.
    return {path.size(), {}};
}

bool is_drive(std::string_view s) { return s.size() >= 2 && is_ascii_alpha(s[0]) && s[1] == ':'; }
// "C:" and "C:\x" pass, "C:x" does not; after "\\?\" that last one is a plain verbatim name.
bool is_drive_exact(std::string_view s) { return is_drive(s) && (s.size() == 2 || s[2] == '\\'); }

Prefix parse_prefix(std::string_view s) {
    // The first bytes are matched with "/" read as "\", as Windows does.
    std::string head(s.substr(0, 8));
    for (char& c : head)
        if (c == '/') c = '\\';
    auto at = [&](std::size_t i, std::string_view p) {
        return head.size() >= i + p.size() && head.compare(i, p.size(), p) == 0;
    };
    // The order matters: "\\?\" and "\\.\" would also fit the server and share form tested last.
    // "//?/C:/x" fails the backslash test and does end there, with server "?" and share "C:".
    if (at(0, "\\\\")) {
        // A verbatim path keeps its meaning only with real backslashes.
        if (at(2, "?\\") && s.substr(0, 4).find('/') == std::string_view::npos) {
            if (at(4, "UNC\\")) {
                const auto server = next_component(s.substr(8), true);
                const auto share = next_component(server.rest, true);
                // "\\?\UNC\srv\share\x" gives 8 + 3 + 1 + 5 = 17; without a share the prefix stops
                // after the server.
                return {PrefixKind::verbatim_unc, 8 + server.len + (share.len > 0 ? 1 + share.len : 0)};
            }
            if (is_drive_exact(s.substr(4))) return {PrefixKind::verbatim_disk, 6};
            return {PrefixKind::verbatim, 4 + next_component(s.substr(4), true).len};
        }
        if (at(2, ".\\")) return {PrefixKind::device_ns, 4 + next_component(s.substr(4), false).len};
        const auto server = next_component(s.substr(2), false);
        const auto share = next_component(server.rest, false);
        if (server.len > 0 && share.len > 0) return {PrefixKind::unc, 2 + server.len + 1 + share.len};
        // "\\server" with no share has no prefix, and comes out as a root and the name "server".
        return {};
    }
    if (is_drive(s)) return {PrefixKind::disk, 2};
    return {};
}

}  // namespace

// False when the path is empty or ends in its prefix or root, as "C:\" does.
bool WinComponents::has_parent() const noexcept {
    if (items.empty()) return false;
    const Kind k = items.back().kind;
    return k == Kind::name || k == Kind::cur_dir || k == Kind::parent_dir;
}

WinComponents win_components(std::string_view s) {
    WinComponents out;
    const Prefix prefix = parse_prefix(s);
    const bool verbatim = prefix.verbatim();
    auto body_sep = [&](char c) { return verbatim ? c == '\\' : is_sep(c); };
    std::size_t pos = prefix.len;
    out.has_prefix = prefix.kind != PrefixKind::none;
    const bool physical_root = pos < s.size() && is_sep(s[pos]);
    // A drive alone does not imply a root: "C:x" is relative to the current folder of C:. The
    // other prefixes do, even with no separator after them.
    out.has_root = physical_root || (out.has_prefix && prefix.kind != PrefixKind::disk);
    if (out.has_prefix) out.items.push_back({WinComponents::Kind::prefix, s.substr(0, prefix.len)});
    if (physical_root) {
        out.items.push_back({WinComponents::Kind::root, "\\"});
        ++pos;
    } else if (out.has_prefix) {
        // A verbatim prefix with nothing after it has has_root set but gets no root item.
        if (out.has_root && !verbatim) out.items.push_back({WinComponents::Kind::root, "\\"});
    } else if (!s.empty() && s[0] == '.' && (s.size() == 1 || body_sep(s[1]))) {
        // A leading "." of a path without root is kept.
        out.items.push_back({WinComponents::Kind::cur_dir, "."});
        pos = 1;
    }
    while (pos < s.size()) {
        std::size_t end = pos;
        while (end < s.size() && !body_sep(s[end])) ++end;
        const std::string_view comp = s.substr(pos, end - pos);
        if (comp == ".") {
            if (verbatim) out.items.push_back({WinComponents::Kind::cur_dir, comp});
        } else if (comp == "..") {
            // Not folded into the name before it: "C:\a\.\b\.." gives "C:", root, "a", "b", "..".
            out.items.push_back({WinComponents::Kind::parent_dir, comp});
        } else if (!comp.empty()) {
            // Empty components, from doubled or trailing separators, are dropped.
            out.items.push_back({WinComponents::Kind::name, comp});
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace vd::security
