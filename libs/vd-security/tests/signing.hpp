#pragma once
// Signing for tests: the private half of the test key (the only place it
// exists), a second key the program does not know, and tokens made of them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vd::security::test {

inline constexpr std::string_view test_kid = "veldrin-test-1";

struct PrivateKey {
    std::array<std::uint8_t, 32> seed;
};

// The private half of the public test key in vd-security-test-keys.
const PrivateKey& test_private_key();
// A key generated for this process; its public half is in no key set.
const PrivateKey& stranger_private_key();

std::array<std::uint8_t, 32> public_key_of(const PrivateKey& key);
std::string sign(const PrivateKey& key, std::string_view message);  // 64 bytes

// "<base64url(payload)>.<base64url(signature)>".
std::string make_token(std::string_view payload, const PrivateKey& key = test_private_key());

// A pack payload: {"kid":…,"kind":"pack","v":…,"yara":…,"hashes":[…]}.
std::string pack_payload(std::uint64_t v, std::string_view yara = "", std::string_view hashes_json = "[]",
                         std::string_view kid = test_kid);

}  // namespace vd::security::test
