// The .reg backup reader over arbitrary text, both as text and as the
// UTF-16LE file form.

#include <cstdint>
#include <span>
#include <string_view>

#include "vd/platform/reg_export.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vd::platform::parse_reg_text(text);
    if (auto decoded = vd::platform::reg_file_text(std::span(data, size))) (void)vd::platform::parse_reg_text(*decoded);
    return 0;
}
