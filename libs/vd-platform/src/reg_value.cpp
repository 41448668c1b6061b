// Typed registry values and key paths: pure text and byte handling.

#include <fmt/format.h>

#include "vd/platform/registry.hpp"
#include "vd/platform/wide_text.hpp"

namespace vd::platform {
namespace {

// The registry keeps the terminator inside the data, as one UTF-16 unit of two zero bytes. "A"
// becomes 41 00 00 00, and empty text still gives two bytes.
std::vector<std::uint8_t> utf16z(std::string_view text) {
    std::vector<std::uint8_t> out = utf8_to_utf16le(text);
    out.push_back(0);
    out.push_back(0);
    return out;
}

bool is_text_type(RegType t) {
    return t == RegType::sz || t == RegType::expand_sz || t == RegType::multi_sz;
}

}  // namespace

RegValue RegValue::sz(std::string name, std::string_view text) {
    return {std::move(name), RegType::sz, utf16z(text)};
}
RegValue RegValue::expand_sz(std::string name, std::string_view text) {
    return {std::move(name), RegType::expand_sz, utf16z(text)};
}
// Each string brings its own NUL and one more closes the list: "a" and "b" become 61 00 00 00 62
// 00 00 00 00 00. An empty list is just the closing NUL.
RegValue RegValue::multi_sz(std::string name, std::span<const std::string> strings) {
    std::vector<std::uint8_t> data;
    for (const std::string& s : strings) {
        const std::vector<std::uint8_t> part = utf16z(s);
        data.insert(data.end(), part.begin(), part.end());
    }
    data.push_back(0);
    data.push_back(0);
    return {std::move(name), RegType::multi_sz, std::move(data)};
}
RegValue RegValue::dword(std::string name, std::uint32_t v) {
    std::vector<std::uint8_t> data(4);
    // Lowest byte first, whatever the host's own order: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return {std::move(name), RegType::dword, std::move(data)};
}
RegValue RegValue::qword(std::string name, std::uint64_t v) {
    std::vector<std::uint8_t> data(8);
    for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return {std::move(name), RegType::qword, std::move(data)};
}
RegValue RegValue::binary(std::string name, std::vector<std::uint8_t> bytes) {
    return {std::move(name), RegType::binary, std::move(bytes)};
}

// Drops all trailing NULs, so data with no terminator, one or several reads the same. For multi_sz
// this has to happen before the inner NULs turn into line breaks, or the closing ones would become
// empty lines at the end.
std::optional<std::string> RegValue::text() const {
    if (!is_text_type(type)) return std::nullopt;
    std::string s = utf16le_to_utf8(data);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    if (type == RegType::multi_sz)
        for (char& c : s)
            if (c == '\0') c = '\n';
    return s;
}

// Cuts the converted text at its NULs. For a, NUL, b, NUL, NUL the strings start at 0 and 2; at 4
// the NUL stands right at start, which ends the list.
std::optional<std::vector<std::string>> RegValue::strings() const {
    if (type != RegType::multi_sz) return std::nullopt;
    std::string s = utf16le_to_utf8(data);
    // The list ends at an empty string (two NULs in a row) or at the data's end.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t nul = s.find('\0', start);
        if (nul == start) break;
        // The last string has no terminator; it is kept, not dropped.
        if (nul == std::string::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

// The size test comes first because the indexing needs four bytes. The top byte is widened to
// unsigned before its shift, since 0x80 or more shifted by 24 would not fit a signed int. The
// bytes 00 00 00 01 are 1 as dword_be and 0x01000000 as dword.
std::optional<std::uint32_t> RegValue::dword_value() const {
    if (data.size() != 4) return std::nullopt;
    if (type == RegType::dword)
        return data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
    if (type == RegType::dword_be)
        return data[3] | (data[2] << 8) | (data[1] << 16) | (std::uint32_t{data[0]} << 24);
    return std::nullopt;
}

std::optional<std::uint64_t> RegValue::qword_value() const {
    if (type != RegType::qword || data.size() != 8) return std::nullopt;
    std::uint64_t v = 0;
    // Starts at the highest byte and shifts it up as each lower one comes in.
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
    return v;
}

vd::Result<RegKey> parse_reg_key(std::string_view full) {
    const std::size_t sep = full.find('\\');
    const std::string_view root = full.substr(0, sep);
    std::string_view rest = sep == std::string_view::npos ? std::string_view{} : full.substr(sep + 1);
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    RegKey key;
    if (vd::same_windows_name(root, "HKEY_LOCAL_MACHINE") || vd::same_windows_name(root, "HKLM")) {
        key.root = RegRoot::local_machine;
    } else if (vd::same_windows_name(root, "HKEY_USERS") || vd::same_windows_name(root, "HKU")) {
        key.root = RegRoot::users;
    } else {
        return vd::fail(vd::ErrorCode::invalid_path, fmt::format("ruta del registro no válida: {}", full));
    }
    key.path = std::string(rest);
    return key;
}

// Writes the long root name, so a key parsed from HKLM\Software comes back as
// HKEY_LOCAL_MACHINE\Software.
std::string format_reg_key(const RegKey& key) {
    std::string out = key.root == RegRoot::local_machine ? "HKEY_LOCAL_MACHINE" : "HKEY_USERS";
    if (!key.path.empty()) {
        out += '\\';
        out += key.path;
    }
    return out;
}

RegKey subkey(const RegKey& key, std::string_view name) {
    RegKey out = key;
    // Directly under a root there is no separator, because a path does not begin with a backslash.
    if (!out.path.empty()) out.path += '\\';
    out.path += name;
    return out;
}

// Each entry's values line up with names by position. A value that cannot be read, for whatever
// reason, becomes an empty optional; the call fails only when the subkeys cannot be listed.
vd::Result<std::vector<RegSubkeyValues>> Registry::subkey_values(const RegKey& key,
                                                                 std::span<const std::string_view> names) {
    auto children = VD_TRY(subkeys(key));
    std::vector<RegSubkeyValues> out;
    out.reserve(children.size());
    for (std::string& child : children) {
        RegSubkeyValues entry{std::move(child), {}};
        // Uses entry.name because child has just been moved from.
        const RegKey k = subkey(key, entry.name);
        for (std::string_view name : names) {
            auto v = value(k, name);
            entry.values.push_back(v ? std::optional<RegValue>(std::move(*v)) : std::nullopt);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace vd::platform
