/*
 * Checks a token made of two base64url parts joined by a dot, and returns the first part decoded
 * once an Ed25519 signature over it holds. The kid inside the payload picks the public key, so the
 * payload has to be decoded and parsed before its signature can be checked. The signature covers
 * the decoded bytes, not their base64url text. Each step that fails ends the call with its own
 * Fault.
 */
#include "vd/security/token.hpp"

#include <openssl/evp.h>

#include <memory>

#include "vd/json/describe.hpp"
#include "vd/security/errors.hpp"

namespace vd::security {

namespace {

struct KeyClaim {
    std::string kid;
};

}  // namespace
}  // namespace vd::security

// A specialization must stand in a namespace enclosing its template, hence the break in
// vd::security, and ahead of the read<KeyClaim> call that uses it.
template <>
struct vd::json::Describe<vd::security::KeyClaim> {
    using Self = vd::security::KeyClaim;
    static constexpr std::string_view name = "struct Claims";
    static constexpr auto fields = vd::json::fields(vd::json::field("kid", &Self::kid));
};

namespace vd::security {

namespace {

constexpr char b64url_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64url_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    // '=' lands here too, so padded text is refused.
    return -1;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::string_view message,
                    std::string_view signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // Ed25519 hashes the message itself, so no digest is named and the message goes in whole, in
    // one call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
    // A length of 4n+1 leaves six bits, not a whole byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        const int v = b64url_value(c);
        if (v < 0) return std::nullopt;
        // acc is never cleared: old bits run off the top, and at most the 12 lowest are still
        // unread.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over must be zero, so each byte string has one spelling.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(b64url_alphabet[(acc >> bits) & 0x3F]);
        }
    }
    // One or two input bytes past a multiple of three leave 2 or 4 bits, padded with zeros on the
    // right: "M" (0x4D) gives 19 'T', then 01 becomes 010000, 16 'Q', so "TQ".
    if (bits > 0) out.push_back(b64url_alphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

vd::Result<std::string> verify_signed_token(std::string_view token, std::span<const SigningKey> keys) {
    // A second dot ends up in the signature part, where the decoder refuses it.
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return security_fail(Fault::token_format);
    auto payload = base64url_decode(token.substr(0, dot));
    if (!payload) return security_fail(Fault::token_payload_encoding);
    auto signature = base64url_decode(token.substr(dot + 1));
    if (!signature) return security_fail(Fault::token_signature_encoding);
    if (signature->size() != 64) return security_fail(Fault::token_signature_size);
    auto claim = vd::json::read<KeyClaim>(*payload);
    if (!claim) return security_fail(Fault::token_payload_unreadable);
    const SigningKey* key = nullptr;
    // The loop runs on after a match, so of two keys with the same kid the later is used.
    for (const auto& k : keys)
        if (k.kid == claim->kid) key = &k;
    if (!key) return security_fail(Fault::token_unknown_key);
    if (!ed25519_verify(key->public_key, *payload, *signature)) return security_fail(Fault::token_bad_signature);
    return std::move(*payload);
}

}  // namespace vd::security
