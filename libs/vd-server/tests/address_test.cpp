/*
 * Checks how a server address is accepted, read from configuration and saved. Tables drive the
 * address rule and the parsing of server.json, where each row pairs an input with its normalized
 * form, its error or no value. The other tests work in a temporary folder of their own, and those
 * that read the configuration set or clear VELDRIN_SERVER for a scope, because the variable takes
 * precedence over the file. The last ones save through write_server_file and look at the outcome,
 * also with many threads at once and with a folder that cannot be made.
 */
#include "vd/server/address.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tls_peer.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::server {
namespace {

using test::ScopedEnv;

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is closed and flushed at the end of the statement and the next
// line of a test can read the file.
void write_all(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

constexpr const char* kNoScheme = "la dirección del servidor debe empezar por https://";
constexpr const char* kNoHost = "falta el nombre del servidor";
constexpr const char* kInsecure =
    "por seguridad solo se admite HTTP en localhost; usa https:// para un servidor remoto";
constexpr const char* kBadText = "la dirección del servidor no puede contener espacios ni caracteres de control";

TEST(ServerAddressRule, AcceptsNormalizesOrRefuses) {
    struct Case {
        // A std::string rather than a pointer to characters, since one row holds a NUL byte and
        // needs its length given: 11 characters before it, the NUL and 8 after it make 20.
        std::string in;
        std::string code;  // empty: accepted as `out`
        std::string out;
    };
    const Case cases[] = {
        {"  https://srv.example:8443///  ", "", "https://srv.example:8443"},
        {"https://srv.example/api/", "", "https://srv.example/api"},
        {"https://Srv.Example/A", "", "https://Srv.Example/A"},
        {"https://user@host", "", "https://user@host"},
        {"https://", "bad_server_url", kNoHost},
        {"https:////", "bad_server_url", kNoHost},
        {"http://", "bad_server_url", kNoHost},
        {"HTTPS://srv.example", "bad_server_url", kNoScheme},
        {"ftp://srv.example", "bad_server_url", kNoScheme},
        {"srv.example", "bad_server_url", kNoScheme},
        {"", "bad_server_url", kNoScheme},
        {" \t\n", "bad_server_url", kNoScheme},
        {"http://localhost:8080/veldrin", "", "http://localhost:8080/veldrin"},
        {"http://localhost", "", "http://localhost"},
        {"http://127.0.0.1:9/", "", "http://127.0.0.1:9"},
        {"http://[::1]:8080", "", "http://[::1]:8080"},
        {"http://[::1]", "", "http://[::1]"},
        {"http://LOCALHOST", "insecure_server_url", kInsecure},
        {"http://::1", "insecure_server_url", kInsecure},
        {"http://127.0.0.2", "insecure_server_url", kInsecure},
        {"http://user@localhost", "insecure_server_url", kInsecure},
        {"http:///path", "insecure_server_url", kInsecure},
        {"http://example.org", "insecure_server_url", kInsecure},
        // The host of these is not this machine, whatever their first letters say.
        {"http://localhost:1@example.org", "insecure_server_url", kInsecure},
        {"http://localhost.example.org", "insecure_server_url", kInsecure},
        {"http://127.0.0.1.example.org", "insecure_server_url", kInsecure},
        {"http://[::1]@example.org", "insecure_server_url", kInsecure},
        {"http://localhost:99999", "insecure_server_url", kInsecure},
        {"http://localhost:", "insecure_server_url", kInsecure},
        {"http://localhost?x=@example.org", "insecure_server_url", kInsecure},
        {"http://localhost#@example.org", "insecure_server_url", kInsecure},
        {"http://localhost\\@example.org", "insecure_server_url", kInsecure},
        // Nothing blank or invisible anywhere, whatever the scheme.
        {"https://srv.example/a b", "bad_server_url", kBadText},
        {"https://srv.example\r\nHost: x", "bad_server_url", kBadText},
        {"https://srv.example/\tx", "bad_server_url", kBadText},
        {std::string("https://srv\0.example", 20), "bad_server_url", kBadText},
        {"https://srv.example\x7F", "bad_server_url", kBadText},
        {"https://srv\xC2\x85.example", "bad_server_url", kBadText},       // NEL, a C1 control
        {"https://srv\xC2\xA0.example", "bad_server_url", kBadText},       // no-break space
        {"https://srv\xE2\x80\x8A.example", "bad_server_url", kBadText},   // hair space
        {"https://srv\xFF.example", "bad_server_url", kBadText},           // broken UTF-8
        {"https://servidor-ñandú.example", "", "https://servidor-ñandú.example"},
    };
    for (const auto& c : cases) {
        auto r = validate_server_url(c.in);
        if (c.code.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error().message();
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in << " accepted as " << *r;
            EXPECT_EQ(r.error().code(), c.code) << c.in;
            EXPECT_EQ(r.error().message(), c.out) << c.in;
            // kind belongs to failed connections; a broken address rule leaves it unset.
            EXPECT_FALSE(r.error().kind) << c.in;
        }
    }
}

TEST(ServerFile, ReadsOneObjectWithATextUrl) {
    // White space and byte order marks before the object are skipped, even two marks in a row, and
    // blanks around the address are trimmed. Other keys are ignored, but a second "url", a second
    // object or an unclosed brace makes the whole file count as having no address.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"url":"https://a.example"})", "https://a.example"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"url\":\"https://a.example\"}", "https://a.example"},
        {"\n\n  {\"url\": \" https://a.example \", \"other\": [1, {}]}\r\n\n", "https://a.example"},
        {R"({"url":"http://remote.example"})", "http://remote.example"},  // read as it stands; checked on use
        {R"({"url":5})", std::nullopt},
        {R"({"url":"   "})", std::nullopt},
        {R"({"url":null})", std::nullopt},
        {R"({"other":"https://a.example"})", std::nullopt},
        {R"({"url":"https://a.example"} {"url":"https://b.example"})", std::nullopt},
        {R"({"url":"https://a.example","url":"https://b.example"})", std::nullopt},
        {R"(["https://a.example"])", std::nullopt},
        {R"({"url":"https://a.example")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_server_file(text), expected) << text;
}

TEST(ServerFile, TheVariableWinsUnlessBlank) {
    vd::test::TempDir dir;
    write_all(dir.path() / "server.json", R"({"url":"https://file.example"})");
    {
        ScopedEnv env("VELDRIN_SERVER", " https://env.example ");
        EXPECT_EQ(server_url_from_config(dir.path()), "https://env.example");
        EXPECT_EQ(server_source(dir.path()), "env");
    }
    {
        // A blank variable counts as unset, so the file is used again for both the address and its
        // source.
        ScopedEnv env("VELDRIN_SERVER", "  \t");
        EXPECT_EQ(server_url_from_config(dir.path()), "https://file.example");
        EXPECT_EQ(server_source(dir.path()), "file");
    }
    {
        ScopedEnv env("VELDRIN_SERVER", "https://\xFF");  // not Unicode: not set
        EXPECT_EQ(server_source(dir.path()), "file");
    }
}

TEST(ServerFile, SourceIsFileOnlyForARegularFile) {
    ScopedEnv env("VELDRIN_SERVER", nullptr);
    vd::test::TempDir dir;
    EXPECT_EQ(server_source(dir.path()), "none");
    write_all(dir.path() / "elsewhere.json", R"({"url":"https://a.example"})");
    // The target is a valid regular file, so the link itself is what makes both functions turn
    // server.json down.
    std::filesystem::create_symlink(dir.path() / "elsewhere.json", dir.path() / "server.json");
    EXPECT_EQ(server_source(dir.path()), "none");
    EXPECT_EQ(server_url_from_config(dir.path()), std::nullopt) << "a link is not followed";
    std::filesystem::remove(dir.path() / "server.json");
    std::filesystem::create_directory(dir.path() / "server.json");
    EXPECT_EQ(server_source(dir.path()), "none");
    std::filesystem::remove(dir.path() / "server.json");
    // The source goes by the kind of file and not by its contents: text that is not JSON still
    // gives "file", while the address has no value.
    write_all(dir.path() / "server.json", "not json");
    EXPECT_EQ(server_source(dir.path()), "file");
    EXPECT_EQ(server_url_from_config(dir.path()), std::nullopt);
}

TEST(ServerFile, WrittenCompactlyThroughATemporaryFile) {
    vd::test::TempDir dir;
    // Neither folder exists yet, so the save has to create both levels.
    auto data = dir.path() / "nuevo" / "datos";
    // The quotes in the address must come out escaped, or the file would no longer be valid JSON.
    ASSERT_TRUE(write_server_file(data, "https://a.example/\"x\""));
    EXPECT_EQ(read_all(data / "server.json"), R"({"url":"https://a.example/\"x\""})");
    EXPECT_FALSE(std::filesystem::exists(data / "server.tmp"));

    // A temporary file of an older version, even a link to a file elsewhere,
    // is never written through: saves no longer use a fixed name.
    write_all(dir.path() / "victim", "intact");
    std::filesystem::create_symlink(dir.path() / "victim", data / "server.tmp");
    ASSERT_TRUE(write_server_file(data, "https://b.example"));
    EXPECT_EQ(read_all(data / "server.json"), R"({"url":"https://b.example"})");
    EXPECT_EQ(read_all(dir.path() / "victim"), "intact");
    EXPECT_TRUE(std::filesystem::is_symlink(data / "server.tmp"));
    EXPECT_EQ(read_server_file(read_all(data / "server.json")), "https://b.example");
}

TEST(ServerFile, TwelveSavesAtOnceAllSucceed) {
    vd::test::TempDir dir;
    std::vector<std::thread> threads;
    // One slot for each thread, sized before they start, so the threads write to separate strings
    // and need no lock.
    std::vector<std::string> failures(12);
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            // Up to 240 saves in all compete for one server.json; a thread stops at its first
            // failure so that its message is kept.
            for (int round = 0; round < 20 && failures[i].empty(); ++round) {
                auto r = write_server_file(dir.path(), fmt::format("https://{}.example", i));
                if (!r) failures[i] = r.error().message();
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 12; ++i) EXPECT_EQ(failures[i], "") << i;
    // Any thread may have saved last, so the test asks for one complete address and not for a
    // particular one.
    EXPECT_TRUE(read_server_file(read_all(dir.path() / "server.json")).has_value());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    // A temporary file left behind by any save would show up in this list.
    EXPECT_EQ(left, std::vector<std::string>{"server.json"});
}

TEST(ServerFile, AFolderThatCannotBeMadeIsAnIoError) {
    vd::test::TempDir dir;
    write_all(dir.path() / "file", "x");
    // A regular file stands where the parent folder should be, so creating "data" below it must
    // fail.
    auto r = write_server_file(dir.path() / "file" / "data", "https://a.example");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "io");
    EXPECT_TRUE(r.error().message().starts_with("No se pudo guardar la dirección del servidor: "))
        << r.error().message();
}

}  // namespace
}  // namespace vd::server
