#pragma once
// Signed tokens: how the server delivers a signature pack and how the
// service stores it. "<payload>.<signature>", both base64url without "="
// padding; the signature is Ed25519 over the payload bytes, and the payload
// is JSON whose text `kid` names the key that signed it.
//
// Threat: a token is outside input (the server, or a file a previous run
// stored). Nothing but a signature by a key built into the program makes its
// payload trusted; the decoders bound every length by the input's own.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vd/base/result.hpp"

namespace vd::security {

struct SigningKey {
    std::string_view kid;
    std::array<std::uint8_t, 32> public_key;
};

// The keys that verify packs in this program, fixed at build time. Defined by
// the key library the program links: vd-security-keys for the programs,
// vd-security-test-keys (the same keys plus the test key) for tests.
std::span<const SigningKey> builtin_signing_keys() noexcept;

// Strict base64url (URL-safe alphabet, no "=", unused trailing bits zero):
// the decoded bytes, or none for any other text.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// The payload bytes of a valid token, or `invalid_token` with, tested in this
// order: "formato incorrecto" (no "."), "contenido mal codificado",
// "firma mal codificada", "firma con tamaño incorrecto", "contenido ilegible"
// (payload not JSON with a text `kid`), "firmado con una clave no reconocida",
// "la firma no es válida".
vd::Result<std::string> verify_signed_token(std::string_view token, std::span<const SigningKey> keys);

}  // namespace vd::security
