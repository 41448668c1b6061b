// The embedded interface is the build output, byte for byte, served with the
// type of each file's extension.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vd/web/assets.hpp"

namespace vd::web {
namespace {

namespace fs = std::filesystem;

TEST(Assets, EveryBuiltFileIsEmbeddedAndDecompressesToItsBytes) {
    const fs::path dist = VD_WEB_DIST;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // Rebuilds the table's form of a path: fa/css/all.min.css below the folder becomes
        // "/fa/css/all.min.css", with forward slashes on any platform.
        const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
        SCOPED_TRACE(path);
        const Asset* asset = find_asset(path);
        ASSERT_NE(asset, nullptr);
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // An empty optional never equals a string, so a failed decompression fails here too.
        EXPECT_EQ(decompress(*asset), bytes);
    }
    // The loop shows that each built file has an entry; equal counts then show that the table has
    // no entry beyond those.
    EXPECT_EQ(files, assets().size());
    ASSERT_NE(find_asset("/index.html"), nullptr);
    EXPECT_NE(find_asset("/fa/css/all.min.css"), nullptr);
}

TEST(Assets, UnknownPathsAndDamagedEntries) {
    // Lookup is by exact match: no default page for "/", no added leading slash, no stripping of a
    // query and no resolving of "..".
    for (const char* path : {"", "/", "index.html", "/index.html?x=1", "/../index.html", "/nope.js"})
        EXPECT_EQ(find_asset(path), nullptr) << path;
    const Asset* index = find_asset("/index.html");
    ASSERT_NE(index, nullptr);
    // The copy shares the compressed bytes but has its own span and size, so changing them leaves
    // the table alone.
    Asset cut = *index;
    // With half of the input the decoder runs out before the stream ends and reports no success.
    cut.compressed = cut.compressed.first(cut.compressed.size() / 2);
    EXPECT_EQ(decompress(cut), std::nullopt);
    Asset wrong_size = *index;
    // Here the stream itself decodes fine, into a buffer one byte too large; only the size
    // comparison turns it down.
    wrong_size.size += 1;
    EXPECT_EQ(decompress(wrong_size), std::nullopt);
}

TEST(Assets, ContentTypes) {
    // The last three reach the default in different ways: ".gitkeep" is taken as an unlisted
    // extension, the dot in "/a.b/c" lies before the last slash, and "/noextension" has no dot.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-X.js", "text/javascript; charset=utf-8"},
        {"/assets/index-X.css", "text/css; charset=utf-8"},
        {"/fa/webfonts/fa-solid-900.woff2", "font/woff2"},
        {"/fonts/x.ttf", "font/ttf"},
        {"/images/bg.jpg", "image/jpeg"},
        {"/images/logo.png", "image/png"},
        {"/fonts/README.md", "text/markdown; charset=utf-8"},
        {"/images/.gitkeep", "application/octet-stream"},
        {"/a.b/c", "application/octet-stream"},
        {"/noextension", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

TEST(Assets, PolicyAddsTheBridgeToConnectSources) {
    const std::string csp = content_security_policy("veldrin: http://veldrin.localhost");
    // The closing semicolon is part of the search, so the origins must end the connect-src
    // directive and not run into the next one.
    EXPECT_NE(csp.find("connect-src 'self' data: veldrin: http://veldrin.localhost;"), std::string::npos);
    for (const char* part : {"default-src 'self'", "object-src 'none'", "base-uri 'none'", "form-action 'none'",
                             "frame-ancestors 'none'"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace vd::web
