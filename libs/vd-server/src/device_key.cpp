/*
 * Creates, stores and uses the Ed25519 key that identifies this device. load_or_create either
 * writes a fresh 32-byte seed or reads the stored one, and both paths end in from_seed, which
 * derives the public key and, through the constructor, the device id. The private half stays
 * inside an OpenSSL object that sign uses, while SeedWipe clears the local seed buffer once the
 * key is built. The text encoders here also serve the request headers.
 */
#include "vd/server/device_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fcntl.h>

#include "files.hpp"
#include "vd/base/replace_file.hpp"
#include "vd/base/os_error.hpp"

namespace vd::server {

// Owns the OpenSSL key. DeviceKey holds it through a shared_ptr, so copies share one EVP_PKEY,
// freed with the last of them; freeing a null pointer does nothing, which covers a failed
// creation.
struct DeviceKey::Pkey {
    EVP_PKEY* pkey = nullptr;
    ~Pkey() { EVP_PKEY_free(pkey); }
};

namespace {

// Clears a copy of the seed on every path out of the function that made it.
struct SeedWipe {
    void* data;
    std::size_t size;
    ~SeedWipe() { OPENSSL_cleanse(data, size); }
};

}  // namespace

// Base64 with - and _ and no = padding. Three bytes become four characters, one left over becomes
// two and two become three: FB FF gives "-_8", and a 32-byte key gives 43 characters.
std::string base64url(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t left = bytes.size() - i;
    if (left == 1) {
        // The leftover byte is placed at the top of the 24-bit group, so the missing bits count as
        // zeros: FF gives indexes 63 and 48, which is "_w".
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (left == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return hex_lower(digest);
}

// The hash runs over the 43-character base64url text of the key, not its raw 32 bytes, and the id
// is the first 32 of the 64 hex digits. Changing either step would give existing devices another
// id.
std::string device_id_from_key(std::span<const std::uint8_t, 32> public_key) {
    return sha256_hex(base64url(public_key)).substr(0, 32);
}

ServerResult<std::string> random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the bytes already filled until all n are there.
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fault(Fault::key_no_random, vd::os_error_text(errno));
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// device_id_ is computed from the member public_key_, so the class must declare public_key_ before
// device_id_: members are initialized in declaration order.
DeviceKey::DeviceKey(std::shared_ptr<Pkey> key, const std::array<std::uint8_t, 32>& public_key)
    : key_(std::move(key)), public_key_(public_key), device_id_(device_id_from_key(public_key_)) {}

ServerResult<DeviceKey> DeviceKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    auto key = std::make_shared<Pkey>();
    key->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key->pkey == nullptr) return fault(Fault::key_damaged);
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key->pkey, pub.data(), &len) != 1 || len != pub.size())
        return fault(Fault::key_damaged);
    return DeviceKey(std::move(key), pub);
}

ServerResult<DeviceKey> DeviceKey::load_or_create(const std::filesystem::path& data_dir) {
    if (auto made = files::make_folder(data_dir); !made) return fault(Fault::io, vd::os_error_text(made.error()));
    const auto path = data_dir / kDeviceKeyFile;

    struct stat st {};
    // lstat looks at the name itself, so a dangling symbolic link counts as existing and goes to
    // the read below, where it is refused, instead of leading to a new key.
    if (::lstat(path.c_str(), &st) != 0) {
        // Only a name that does not exist makes a new identity; any other
        // failure to look at it is an error that stands.
        if (errno != ENOENT) return fault(Fault::key_unreadable, vd::os_error_text(errno));
        auto seed = VD_TRY(random_bytes(32));
        SeedWipe wipe{seed.data(), seed.size()};
        // Never over a key that appeared meanwhile: that one is the identity.
        if (const int err = vd::replace_file(AT_FDCWD, path.string(), seed, 0600, vd::Replace::no); err != 0)
            return fault(Fault::io, vd::os_error_text(err));
        // Reached only once the seed is on disk, so an identity that could not be saved is never
        // handed out.
        return from_seed(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed.data()), 32));
    }

    files::FileFacts facts;
    // The limit is far above the 32 bytes expected, so a slightly wrong file is still read and
    // then fails the size check: 33 bytes are reported as damaged there, and more than 4096 as
    // EFBIG here.
    auto seed = files::read_regular(path, 4096, &facts);
    if (!seed) {
        if (seed.error() == EFBIG) return fault(Fault::key_damaged);
        if (seed.error() == ELOOP || seed.error() == EINVAL) return fault(Fault::key_not_private);
        return fault(Fault::key_unreadable, vd::os_error_text(seed.error()));
    }
    SeedWipe wipe{seed->data(), seed->size()};
    // Someone else's file, or one that others may read, is not this device's secret.
    if (facts.owner != ::geteuid() || (facts.mode & 077) != 0) return fault(Fault::key_not_private);
    if (seed->size() != 32) return fault(Fault::key_damaged);
    return from_seed(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed->data()), 32));
}

ServerResult<std::array<std::uint8_t, 64>> DeviceKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    // Ed25519 does its own hashing, so no digest is named and the message goes through in one
    // call. len enters as the buffer size and comes back as the signature length, which must be
    // 64.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != sig.size())
        return fault(Fault::key_sign_failed);
    return sig;
}

}  // namespace vd::server
