/*
 * Finds the interface's embedded files by path, unpacks them, and supplies the content type and
 * security policy for serving them. An entry from find_asset is what decompress takes, while
 * content_type needs just the path and works for paths without an entry. No state is kept between
 * calls.
 */
#include "vd/web/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vd::web {

const Asset* find_asset(std::string_view path) {
    const auto table = assets();
    // The binary search relies on the table being sorted by path. It yields the first entry not
    // less than `path`, which may be a different one, hence the equality check below.
    const auto it = std::lower_bound(table.begin(), table.end(), path,
                                     [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != table.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written. Output too
    // long for the buffer fails in the decoder; output too short is caught by the size comparison.
    std::size_t size = out.size();
    if (asset.size == 0) return out;
    if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.size)
        return std::nullopt;
    return out;
}

std::string_view content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".md", "text/markdown; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot counts only after the last slash: in "/a.b/c" it belongs to the folder, so the default
    // type applies.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string_view ext = path.substr(dot);
        for (const auto& [e, type] : types)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::string content_security_policy(std::string_view bridge_origins) {
    std::string csp =
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
        "connect-src 'self' data:";
    if (!bridge_origins.empty()) {
        // Works because connect-src is the last directive so far; the "; " appended next closes
        // it.
        csp += ' ';
        csp += bridge_origins;
    }
    // Nothing may embed the page, post a form, change its base or load plugins.
    csp += "; script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return csp;
}

}  // namespace vd::web
