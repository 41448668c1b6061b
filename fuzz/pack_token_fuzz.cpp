// Any bytes as a stored pack token, a pack payload, settings.json, a history
// line and an exclusion path: each is refused or read without a crash, and
// what is read survives its own writer unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vd/security/engine.hpp"
#include "vd/security/history.hpp"
#include "vd/security/settings.hpp"
#include "vd/security/token.hpp"

using namespace vd::security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto payload = verify_signed_token(text, builtin_signing_keys())) (void)parse_security_pack(*payload);

    // Each byte string has exactly one base64url spelling.
    if (auto decoded = base64url_decode(text)) {
        if (base64url_encode(*decoded) != text) std::abort();
    }
    if (auto back = base64url_decode(base64url_encode(text)); !back || *back != text) std::abort();

    if (auto pack = parse_security_pack(text)) {
        if (pack->kind != "pack") std::abort();
        for (const auto& [hash, name] : pack->hashes)
            if (hash.size() != 64) std::abort();
    }

    if (auto settings = parse_security_settings(text)) {
        auto again = parse_security_settings(render_security_settings(*settings));
        if (!again || !(*again == *settings)) std::abort();
    }

    if (auto entry = parse_history_line(text)) {
        auto again = parse_history_line(history_line(*entry));
        if (!again || !(*again == *entry)) std::abort();
    }

    // A path with a canonical form always excludes itself, whatever its spelling;
    // one without excludes nothing.
    const bool canonical = vd::platform::CanonicalPath::parse(text).has_value();
    if (path_is_excluded({std::string(text)}, text) != canonical) std::abort();
    if (ExclusionKeys({std::string(text)}).excludes(text) != canonical) std::abort();
    return 0;
}
