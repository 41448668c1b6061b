#include "vd/clean/clean.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace vd::clean {
namespace {

// C.UTF-8 carries the Unicode case tables; an explicit locale object keeps
// the lookup independent of the process locale and safe across threads.
locale_t unicode_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return loc;
}

constexpr char32_t replacement = 0xFFFD;

// Decodes UTF-8 and lower-cases each character; a bad sequence gives U+FFFD.
void lower_code_points(std::string_view s, std::vector<char32_t>& out) {
    const locale_t loc = unicode_locale();
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    out.clear();
    while (i < n) {
        const unsigned char c = b[i];
        char32_t cp = replacement;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            std::size_t need = 0;
            unsigned char lo = 0x80, hi = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) need = 2;
            else if (c >= 0xE0 && c <= 0xEF) { need = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
            else if (c >= 0xF0 && c <= 0xF4) { need = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
            if (need != 0) {
                std::size_t k = 1;
                char32_t v = c & (0xFF >> (need + 1));
                while (k < need && i + k < n) {
                    const unsigned char d = b[i + k];
                    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
                    v = (v << 6) | (d & 0x3F);
                    ++k;
                }
                len = k;
                if (k == need) cp = v;
            }
        }
        i += len;
        if (cp == 0x130) {  // full lower case of İ is two characters
            out.push_back(U'i');
            out.push_back(0x307);
            continue;
        }
        if (cp < 0x80) cp = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
        else if (loc != locale_t{}) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        out.push_back(cp);
    }
}

}  // namespace

bool name_matches(std::string_view component, std::string_view name) {
    thread_local std::vector<char32_t> p, s;
    lower_code_points(component, p);
    lower_code_points(name, s);
    // Linear wildcard scan: on a mismatch, retry after the last "*" one name
    // character later.
    std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            mark = si;
        } else if (pi < p.size() && p[pi] == s[si]) {
            ++pi;
            ++si;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

}  // namespace vd::clean
