/*
 * Exercises the device's signing identity from its text encoding to its file on disk. The first
 * cases pin base64url, the key derived from a fixed seed, its signature and its id to known
 * values. The rest call load_or_create on a temporary folder and compare what lies there before
 * and after, since a key must be made when there is none, reused when intact and refused untouched
 * when unusable. The last case signs with a stored key and verifies the result through the public
 * key alone.
 */
#include "vd/server/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tls_peer.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::server {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // Writing the bound as i + 1 < size avoids an unsigned wrap on empty text and drops an odd
    // last digit. "9d61" gives the two bytes 0x9d and 0x61.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A file that cannot be opened gives an empty string, so a caller that must tell missing from
// empty has to check existence separately.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_key_file(const std::filesystem::path& p, std::string_view bytes, mode_t mode) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes. The explicit chmod is needed because the mode at creation
    // depends on the umask.
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
}

// The span borrows the text and copies nothing, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64Url, UrlAlphabetWithoutPadding) {
    // Lengths one to six cover each remainder modulo three: one spare byte gives two characters,
    // two give three. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are
    // the two characters where the URL alphabet differs from plain base64.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}, {"\xff\xff", "__8"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64url(bytes_of(in)), out);
}

TEST(DeviceKey, Rfc8032FirstVector) {
    auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // The fixed-size span requires exactly 32 bytes, which the 64 hex digits above provide.
    auto key = DeviceKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_lower(key->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signatures are deterministic, so the whole signature can be compared with a
    // constant, even for an empty message.
    auto sig = key->sign("");
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_lower(*sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f05"
              "95bbe24655141438e7a100b");
    // The id is the first half of the SHA-256 of the key's 43-character base64url text.
    const std::string b64 = base64url(key->public_key());
    // 32 bytes are 256 bits, and at six bits a character that rounds up to 43 when no padding is
    // added.
    ASSERT_EQ(b64.size(), 43u);
    EXPECT_EQ(key->device_id(), sha256_hex(b64).substr(0, 32));
    // A published digest checks the hash helper on its own; the comparison above uses that helper
    // for its expected value and could agree with a wrong one.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DeviceKey, MadeOnceAsAPrivateFileAndKept) {
    vd::test::TempDir dir;
    // None of these three nested folders exists yet, so load_or_create has to make them too.
    auto data = dir.path() / "var" / "lib" / "veldrin";
    auto first = DeviceKey::load_or_create(data);
    ASSERT_TRUE(first) << first.error().message();
    struct stat st {};
    // lstat describes the entry itself, so a link to a regular file would fail the type check
    // below.
    ASSERT_EQ(::lstat((data / "device.key").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_FALSE(std::filesystem::exists(data / "device.tmp"));
    const std::string stored = read_all(data / "device.key");

    auto second = DeviceKey::load_or_create(data);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->device_id(), first->device_id());
    EXPECT_EQ(second->public_key(), first->public_key());
    EXPECT_EQ(read_all(data / "device.key"), stored) << "an intact key is never rewritten";
    EXPECT_EQ(first->device_id().size(), 32u);
}

// A key file that exists in any unusable form stays as it is and is an
// error: the device never takes a new identity behind the user's back.
TEST(DeviceKey, AnUnusableKeyIsAnErrorAndStays) {
    // Has the right length, so the cases that use it can fail only because of the file's mode or
    // type.
    const std::string seed(32, 'k');
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& data)> prepare;
        std::string message;
    };
    // Two messages are expected: a regular 0600 file of the wrong size is damaged, while a wrong
    // mode, a link or a folder is not the service's own private file.
    const Case cases[] = {
        {"16 bytes", [](auto& d) { write_key_file(d / "device.key", std::string(16, 'k'), 0600); },
         "la clave del dispositivo está dañada"},
        {"empty", [](auto& d) { write_key_file(d / "device.key", "", 0600); }, "la clave del dispositivo está dañada"},
        {"too long", [](auto& d) { write_key_file(d / "device.key", std::string(5000, 'k'), 0600); },
         "la clave del dispositivo está dañada"},
        {"readable by others", [&](auto& d) { write_key_file(d / "device.key", seed, 0644); },
         "la clave del dispositivo no es un archivo propio del servicio con permisos 0600"},
        {"a link", [&](auto& d) {
             // The target would be a valid key by itself, which leaves the link as the sole reason
             // to refuse it.
             write_key_file(d / "elsewhere", seed, 0600);
             std::filesystem::create_symlink(d / "elsewhere", d / "device.key");
         },
         "la clave del dispositivo no es un archivo propio del servicio con permisos 0600"},
        {"a dangling link", [](auto& d) { std::filesystem::create_symlink(d / "nowhere", d / "device.key"); },
         "la clave del dispositivo no es un archivo propio del servicio con permisos 0600"},
        {"a folder", [](auto& d) { std::filesystem::create_directory(d / "device.key"); },
         "la clave del dispositivo no es un archivo propio del servicio con permisos 0600"},
    };
    for (const auto& c : cases) {
        vd::test::TempDir dir;
        c.prepare(dir.path());
        struct stat before {};
        // stat would follow the dangling link and fail; lstat works for all the prepared entries.
        ASSERT_EQ(::lstat((dir.path() / "device.key").c_str(), &before), 0) << c.what;
        auto key = DeviceKey::load_or_create(dir.path());
        ASSERT_FALSE(key) << c.what;
        EXPECT_EQ(key.error().code(), "device_key") << c.what;
        EXPECT_EQ(key.error().message(), c.message) << c.what;
        struct stat after {};
        ASSERT_EQ(::lstat((dir.path() / "device.key").c_str(), &after), 0) << c.what;
        // A new file renamed over the old one would have the same name but another inode, so the
        // size alone would not reveal it.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what << ": replaced";
        EXPECT_EQ(after.st_size, before.st_size) << c.what;
        // Creating a file through the dangling link would make its target appear here.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere")) << c.what << ": written through the link";
    }
}

TEST(DeviceKey, AStaleTemporaryFileIsNeverWrittenThrough) {
    vd::test::TempDir dir;
    std::ofstream(dir.path() / "victim") << "intact";
    // Opening device.tmp for writing in the ordinary way would follow this link and change the
    // victim.
    std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "device.tmp");
    auto key = DeviceKey::load_or_create(dir.path());
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(read_all(dir.path() / "victim"), "intact");
    // An older version's temporary name: a key is never written under it.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "device.tmp"));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "device.key"), 32u);
}

TEST(DeviceKey, AFolderThatCannotBeMadeIsAnIoError) {
    vd::test::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // The parent is a regular file, so creating the folder fails whatever rights the test runs
    // with.
    auto key = DeviceKey::load_or_create(dir.path() / "file" / "data");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code(), "io");
}

TEST(DeviceKey, SignaturesVerifyWithThePublicKey) {
    vd::test::TempDir dir;
    auto key = DeviceKey::load_or_create(dir.path());
    ASSERT_TRUE(key);
    for (std::string_view message : {std::string_view(""), std::string_view("VD1\nPOST\n/v1/tickets/list")}) {
        auto sig = key->sign(message);
        ASSERT_TRUE(sig);
        EXPECT_TRUE(test::verifies(key->public_key(), message, *sig));
        // One added character must break the signature; otherwise a verifier that accepts anything
        // would pass the check above.
        EXPECT_FALSE(test::verifies(key->public_key(), std::string(message) + "x", *sig));
    }
}

}  // namespace
}  // namespace vd::server
