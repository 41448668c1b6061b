// The keys that verify signature packs: the JSON text chosen at configure
// time (VD_PACK_KEYS_FILE, {"keys":[{"kid":…,"public_key":…}]} with each
// key as unpadded base64url of 32 bytes), read once. The test key is added
// only for the test key library, whose private half lives in the tests alone.

#include <string>
#include <vector>

#include "vd/base/log.hpp"
#include "vd/json/describe.hpp"
#include "vd/security/token.hpp"

namespace {

// The bytes of the keys file, followed by one NUL.
constexpr char pack_keys_json[] = {
#include "pack_keys_json.inc"
    0};

struct KeyEntry {
    std::string kid;
    std::string public_key;
};
struct KeysFile {
    std::vector<KeyEntry> keys;
};

}  // namespace

template <>
struct vd::json::Describe<KeyEntry> {
    static constexpr std::string_view name = "struct KeyEntry";
    static constexpr bool array_form = false;
    static constexpr auto fields =
        vd::json::fields(field("kid", &KeyEntry::kid), field("public_key", &KeyEntry::public_key));
};

template <>
struct vd::json::Describe<KeysFile> {
    static constexpr std::string_view name = "struct KeysFile";
    static constexpr bool array_form = false;
    static constexpr auto fields = vd::json::fields(field("keys", &KeysFile::keys));
};

namespace vd::security {

namespace {

struct KeySet {
    std::vector<std::string> kids;  // filled before `keys` points into it
    std::vector<SigningKey> keys;
};

KeySet load_builtin_keys() {
    KeySet set;
    std::vector<std::array<std::uint8_t, 32>> publics;
    auto parsed = vd::json::read<KeysFile>(std::string_view(pack_keys_json, sizeof pack_keys_json - 1));
    if (!parsed) {
        // The configure step checks the file; a text it let through that
        // still does not read verifies nothing rather than something wrong.
        vd::log::error("vd_service", "las claves de firma incluidas no se pueden leer: {}", parsed.error().text());
    } else {
        for (const auto& entry : parsed->keys) {
            auto bytes = base64url_decode(entry.public_key);
            if (!bytes || bytes->size() != 32 || entry.kid.empty()) {
                vd::log::error("vd_service", "clave de firma incluida no válida: {}", entry.kid);
                continue;
            }
            std::array<std::uint8_t, 32> key{};
            for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>((*bytes)[i]);
            set.kids.push_back(entry.kid);
            publics.push_back(key);
        }
    }
#if defined(VD_SECURITY_TEST_KEY)
    set.kids.emplace_back("veldrin-test-1");
    publics.push_back({0xf3, 0x98, 0x14, 0x1f, 0x55, 0x46, 0x37, 0x9a, 0xd5, 0xad, 0xb8, 0xef, 0xe0, 0x10, 0x3d, 0x2c,
                       0xd8, 0x1e, 0xfc, 0xcc, 0xb2, 0xfd, 0xdf, 0x92, 0x3b, 0xfd, 0xb4, 0x50, 0x5c, 0x2e, 0xc1, 0xcc});
#endif
    for (std::size_t i = 0; i < publics.size(); ++i) set.keys.push_back(SigningKey{set.kids[i], publics[i]});
    return set;
}

}  // namespace

std::span<const SigningKey> builtin_signing_keys() noexcept {
    static const KeySet set = load_builtin_keys();
    return set.keys;
}

}  // namespace vd::security
