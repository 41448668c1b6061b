// The keys that verify signature packs. The server's publishing key is added
// here when it exists; until then no pack verifies in the programs. The test
// key is compiled in only for the test key library, whose private half lives
// in the tests alone.

#include "vd/security/token.hpp"

namespace vd::security {

namespace {

constexpr SigningKey builtin_keys[] = {
#if defined(VD_SECURITY_TEST_KEY)
    {"veldrin-test-1",
     {0xf3, 0x98, 0x14, 0x1f, 0x55, 0x46, 0x37, 0x9a, 0xd5, 0xad, 0xb8, 0xef, 0xe0, 0x10, 0x3d, 0x2c,
      0xd8, 0x1e, 0xfc, 0xcc, 0xb2, 0xfd, 0xdf, 0x92, 0x3b, 0xfd, 0xb4, 0x50, 0x5c, 0x2e, 0xc1, 0xcc}},
#endif
    // Keeps the array non-empty in the programs' build; an empty kid names no token's key.
    {"", {}},
};

}  // namespace

std::span<const SigningKey> builtin_signing_keys() noexcept {
    // The sentinel row is last and never offered.
    return std::span<const SigningKey>(builtin_keys, std::size(builtin_keys) - 1);
}

}  // namespace vd::security
