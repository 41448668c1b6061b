#pragma once
// ASCII-only text helpers: Windows identifiers (GUIDs, switches, value names)
// compare without regard to ASCII case.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace vd {

inline std::string to_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "381b4222-f694-41f0-9685-ff5bb260df2e": 8-4-4-4-12 hexadecimal digits, either case.
inline bool is_guid(std::string_view s) {
    static constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
    std::size_t part = 0, run = 0;
    for (char c : s) {
        if (c == '-') {
            if (part >= 4 || run != lengths[part]) return false;
            ++part, run = 0;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++run;
        } else {
            return false;
        }
    }
    return part == 4 && run == lengths[4];
}

}  // namespace vd
