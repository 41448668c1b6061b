/*
 * Makes Ed25519 keys, signatures and signed tokens for the tests through OpenSSL's EVP interface.
 * Keys are kept as raw 32-byte seeds and turned into an EVP_PKEY for each operation. A test
 * usually builds a payload with pack_payload and passes it to make_token, which signs it. An
 * OpenSSL failure aborts the process, since these helpers return plain values and have no way to
 * report an error.
 */
#include "signing.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "vd/json/writer.hpp"
#include "vd/security/token.hpp"

namespace vd::security::test {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_pkey(const PrivateKey& key) {
    Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
    if (!p) std::abort();
    return p;
}

}  // namespace

const PrivateKey& test_private_key() {
    static const PrivateKey key{{0x7d, 0x64, 0x34, 0x30, 0x08, 0xfe, 0xc7, 0x39, 0x80, 0xe4, 0x33,
                                 0x68, 0x89, 0x5f, 0x69, 0x86, 0x59, 0xc8, 0x69, 0x13, 0xb9, 0x2b,
                                 0x88, 0x6e, 0x98, 0xb6, 0x7d, 0x27, 0xa8, 0xd6, 0x21, 0x63}};
    return key;
}

const PrivateKey& stranger_private_key() {
    // Generated on the first call and kept for the life of the process, so later calls return the
    // same key. It differs from one run to the next.
    static const PrivateKey key = [] {
        EVP_PKEY* raw = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                         EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) std::abort();
        Pkey p(raw);
        PrivateKey k{};
        // On entry the length is the room in the buffer; OpenSSL sets it to the bytes written.
        std::size_t len = k.seed.size();
        if (EVP_PKEY_get_raw_private_key(p.get(), k.seed.data(), &len) != 1) std::abort();
        return k;
    }();
    return key;
}

std::array<std::uint8_t, 32> public_key_of(const PrivateKey& key) {
    auto p = private_pkey(key);
    std::array<std::uint8_t, 32> out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(p.get(), out.data(), &len) != 1) std::abort();
    return out;
}

std::string sign(const PrivateKey& key, std::string_view message) {
    auto p = private_pkey(key);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    // Ed25519 hashes internally, so the digest argument must be null and the message must be
    // signed in a single call, not in updates.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        std::abort();
    sig.resize(len);
    return sig;
}

std::string make_token(std::string_view payload, const PrivateKey& key) {
    // The signature covers the raw payload bytes, not their base64url text.
    return base64url_encode(payload) + "." + base64url_encode(sign(key, payload));
}

// The rules and the kid are escaped as JSON strings, but hashes_json is pasted in as it stands, so
// the caller must pass a complete JSON array.
std::string pack_payload(std::uint64_t v, std::string_view yara, std::string_view hashes_json, std::string_view kid) {
    std::string out = "{\"kid\":";
    vd::json::write_string(out, kid);
    out += ",\"kind\":\"pack\",\"v\":" + std::to_string(v) + ",\"yara\":";
    vd::json::write_string(out, yara);
    out += ",\"hashes\":";
    out += hashes_json;
    out += "}";
    return out;
}

}  // namespace vd::security::test
