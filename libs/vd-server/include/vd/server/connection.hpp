#pragma once
// The server connection object: the address in force, the device identity
// and the outcome of the last exchange, shared by every server feature, and
// the device-signed POST that carries tickets, management and the pack.
//
// Thread safety: any number of threads use one connection at once. The
// address slot has its own mutex, held only for short copies, never across
// network I/O. The device key is read-only after loading.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vd/server/agent.hpp"
#include "vd/server/device_key.hpp"
#include "vd/server/errors.hpp"

namespace vd::server {

// What the about page shows of the server: nothing tried yet since the
// address was set, the server answered, or the last exchange failed.
enum class ContactState : std::uint8_t { not_contacted, answered, failed };

struct ConnectionConfig {
    std::filesystem::path data_dir;
    std::string version = "0.1.0";
    std::string device_name;
    std::optional<std::string> start_address;  // server_url_from_config at start, unchecked
    AgentSettings agent = AgentSettings::from_env();
};

class ServerConnection {
public:
    // Loads or makes the device key (device.key in the data folder) and
    // builds the connection around it. The connection always exists: a key
    // that cannot be loaded is kept as key_error(), for the start-up's log
    // line, and every signed request then fails with it; the address and the
    // health check work without a key.
    static std::shared_ptr<ServerConnection> load(ConnectionConfig config);

    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    const std::filesystem::path& data_dir() const noexcept { return config_.data_dir; }
    const std::string& version() const noexcept { return config_.version; }
    const std::string& device_name() const noexcept { return config_.device_name; }
    const std::optional<ServerError>& key_error() const noexcept { return key_error_; }
    const DeviceKey* device_key() const noexcept { return key_ ? &*key_ : nullptr; }

    // Fills an empty slot from the configuration when that address passes the rule.
    void load_server_url();
    // load_server_url(), then a copy of the slot.
    std::optional<std::string> server_url();
    // Validates and stores the address (none empties the slot) and forgets
    // the outcome of the last contact. Does not write server.json.
    ServerResult<void> set_server_url(const std::optional<std::string>& address);

    // The address of the next request and a fresh agent for it;
    // `server_not_configured` or the rule's error without any traffic.
    struct Target {
        std::string address;  // normalized
        Agent agent;
        std::uint64_t generation = 0;  // of the address, for note_contact
    };
    ServerResult<Target> server_agent();

    ContactState contact_state() const;
    // The outcome of an exchange made with `generation`'s address; dropped
    // when the address changed meanwhile.
    void note_contact(std::uint64_t generation, bool answered);

    // Ends every request in flight and every later one at once (shutdown).
    void cancel_requests() noexcept { cancel_->store(true); }

    // Held across a whole signature-pack download: one at a time.
    std::mutex pack_download_lock;

private:
    explicit ServerConnection(ConnectionConfig config);

    ConnectionConfig config_;
    std::optional<DeviceKey> key_;
    std::optional<ServerError> key_error_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex slot_mutex_;  // guards address_, generation_ and contact_
    std::optional<std::string> address_;
    std::uint64_t generation_ = 0;
    ContactState contact_ = ContactState::not_contacted;
};

// Seconds since 1970 from the system clock, 0 for an earlier clock.
std::uint64_t unix_now();

// The six signed lines: "VD1", "POST", the path, the time stamp, the nonce
// and the body's SHA-256, joined by line feeds, none at the end.
std::string signed_message(std::string_view path, std::uint64_t timestamp, std::string_view nonce_hex,
                           std::string_view body_sha256_hex);

// The headers of a signed POST in the order they are sent: Content-Type,
// X-VD-Timestamp, X-VD-Nonce, X-VD-Signature and, when given, X-VD-Device.
ServerResult<std::vector<std::pair<std::string, std::string>>> signed_headers(
    std::string_view path, std::string_view body, const DeviceKey& key,
    const std::optional<std::string>& device_id);

// What came back from the server, for the caller's contact note: whether
// the server answered as a server does (a success, or its own error body).
struct PostOutcome {
    ServerResult<std::string> body;
    bool answered = false;
};

// One signed POST of `body` to the target's address followed by `path`.
// Success (any status below 400): the body text, unread. An error status:
// the server's own code and message from its error body, else
// `server_error` "el servidor respondió {status}". A failure below HTTP:
// classify_connection_error. Never sent unsigned.
PostOutcome signed_post(const ServerConnection::Target& target, std::string_view path, std::string_view body,
                        const DeviceKey& key, const std::optional<std::string>& device_id);

}  // namespace vd::server
