#pragma once
// The device's Ed25519 identity, with which every request to the server is
// signed.
//
// On Linux the 32-byte seed is kept as the whole content of `device.key` in
// the data folder, a file of the service's own user with mode 0600 (the
// data protection of Windows has no counterpart here; the file's owner and
// mode are the protection). The key is made only when that name does not
// exist at all; a key that exists but cannot be read, is not a private
// file of the service or is damaged is the error `device_key` and is never
// replaced, so the device's identity never changes silently.
// Neither the seed nor a signature is ever written to a log.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vd/server/errors.hpp"

namespace vd::server {

inline constexpr std::string_view kDeviceKeyFile = "device.key";

// RFC 4648 section 5 alphabet, no padding.
std::string base64url(std::span<const std::uint8_t> bytes);
// Lower-case hexadecimal digits.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The first 32 hexadecimal digits of the SHA-256 of base64url(public key).
std::string device_id_from_key(std::span<const std::uint8_t, 32> public_key);

// `n` bytes from the kernel's generator; `device_key` "sin aleatoriedad del
// sistema: …" when it has none to give.
ServerResult<std::string> random_bytes(std::size_t n);

class DeviceKey {
public:
    // The key pair of a seed (RFC 8032); the seed is not kept in this object.
    static ServerResult<DeviceKey> from_seed(std::span<const std::uint8_t, 32> seed);
    // Loads device.key from the data folder, making it first when the name
    // does not exist (the folder is created when missing).
    static ServerResult<DeviceKey> load_or_create(const std::filesystem::path& data_dir);

    const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
    const std::string& device_id() const noexcept { return device_id_; }

    // The 64-byte signature of `message`. Only fails when the library has no
    // memory left.
    ServerResult<std::array<std::uint8_t, 64>> sign(std::string_view message) const;

private:
    struct Pkey;
    explicit DeviceKey(std::shared_ptr<Pkey> key, const std::array<std::uint8_t, 32>& public_key);

    std::shared_ptr<Pkey> key_;  // read-only once made; OpenSSL clears the private key when it is freed
    std::array<std::uint8_t, 32> public_key_{};
    std::string device_id_;
};

}  // namespace vd::server
