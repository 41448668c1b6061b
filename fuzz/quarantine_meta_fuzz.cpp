// Any bytes as a quarantine item's metadata file: refused or read without a
// crash, and what is read survives its own writer unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vd/security/quarantine.hpp"

using namespace vd::security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto meta = parse_quarantine_meta(text)) {
        const std::string written = render_quarantine_meta(*meta);
        auto again = parse_quarantine_meta(written);
        if (!again || !(*again == *meta)) std::abort();
        if (render_quarantine_meta(*again) != written) std::abort();
    }
    // The keystream of any key over any bytes is its own inverse.
    std::string copy(text);
    auto* bytes = reinterpret_cast<unsigned char*>(copy.data());
    const std::size_t key_len = size < 64 ? size : 64;
    apply_keystream({data, key_len}, {bytes, copy.size()}, size);
    apply_keystream({data, key_len}, {bytes, copy.size()}, size);
    if (copy != text) std::abort();
    return 0;
}
