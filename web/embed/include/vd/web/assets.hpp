#pragma once
// The interface's files, compiled into the program compressed with Brotli,
// looked up by their path from the web root ("/index.html").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vd::web {

struct Asset {
    std::string_view path;
    std::span<const unsigned char> compressed;
    std::size_t size = 0;  // decompressed
};

// Every entry, sorted by path. Immutable.
std::span<const Asset> assets();

// The entry for `path`, or null. A query or fragment is not part of a path.
const Asset* find_asset(std::string_view path);

// The file's bytes; none when the entry does not decompress to its size.
std::optional<std::string> decompress(const Asset& asset);

// The content type that follows from the path's extension.
std::string_view content_type(std::string_view path);

// The policy every page is served under; `bridge_origins` are the command
// bridge's origins, added to connect-src.
std::string content_security_policy(std::string_view bridge_origins);

}  // namespace vd::web
