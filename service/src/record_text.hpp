#pragma once
// Text cleaning for stored records: UTF-8 aware, never throws, and keeps any
// invalid byte as it is rather than losing it.

#include <cstddef>
#include <string>
#include <string_view>

#include "vd/platform/wide_text.hpp"

namespace vd::service {

inline constexpr std::size_t kClipChars = 400;

// Control characters become spaces, Unicode white space is trimmed at both
// ends, and more than 400 code points are cut to 400 followed by "…".
std::string clip_text(std::string_view text);

// ASCII a-z to A-Z; everything else unchanged.
std::string ascii_upper(std::string_view text);

// ASCII white space trimmed at both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace vd::service
