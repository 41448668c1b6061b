#include "vd/clean/clean.hpp"

#include <vector>

#include "vd/base/text_case.hpp"
#include "vd/base/utf8.hpp"

namespace vd::clean {
namespace {

// Decodes UTF-8 into the upper case Windows compares names by; a bad byte
// reads as U+FFFD.
void fold_code_points(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) out.push_back(windows_upper(next_code_point(s, i)));
}

}  // namespace

bool name_matches(std::string_view component, std::string_view name) {
    thread_local std::vector<char32_t> p, s;
    fold_code_points(component, p);
    fold_code_points(name, s);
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
