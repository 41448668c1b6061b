/*
 * Keeps the server address and the device key, and sends signed POST requests with them. The
 * address sits in a slot guarded by slot_mutex_, is filled from the configuration on first need,
 * and is replaced through set_server_url. A request starts with server_agent, which copies the
 * address and its generation into a Target; signed_post then works on that copy without the lock.
 * The caller hands the generation back to note_contact together with the outcome, so a late result
 * can't be recorded against a newer address.
 */
#include "vd/server/connection.hpp"

#include <chrono>

#include "vd/base/log.hpp"
#include "vd/base/utf8.hpp"
#include "vd/server/address.hpp"

namespace vd::server {

namespace {
constexpr std::string_view kLog = "vd_server";
}  // namespace

std::uint64_t unix_now() {
    using namespace std::chrono;
    auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge value in the
    // unsigned type; it becomes 0 instead.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

ServerConnection::ServerConnection(ConnectionConfig config)
    : config_(std::move(config)), address_(config_.start_address) {}

// A key that can't be loaded doesn't stop the connection from being made. The error is kept in
// key_error_ in place of the key, and code that needs to sign has to check for it.
std::shared_ptr<ServerConnection> ServerConnection::load(ConnectionConfig config) {
    std::shared_ptr<ServerConnection> conn(new ServerConnection(std::move(config)));
    auto key = DeviceKey::load_or_create(conn->config_.data_dir);
    if (key) {
        conn->key_.emplace(std::move(*key));
    } else {
        conn->key_error_ = std::move(key).error();
    }
    return conn;
}

void ServerConnection::load_server_url() {
    {
        std::lock_guard lock(slot_mutex_);
        if (address_) return;
    }
    // The file is read outside the lock; a concurrent fill simply wins.
    auto configured = server_url_from_config(config_.data_dir);
    if (!configured) return;
    auto normalized = validate_server_url(*configured);
    if (!normalized) return;  // dropped silently; the next use reads the configuration again
    std::lock_guard lock(slot_mutex_);
    // The slot is tested again because the lock was released during the file read: an address set
    // in that gap must not be overwritten by the older configured one.
    if (!address_) address_ = std::move(*normalized);
}

std::optional<std::string> ServerConnection::server_url() {
    load_server_url();
    std::lock_guard lock(slot_mutex_);
    return address_;
}

// Validation comes before the lock, so a rejected address leaves the slot, generation and contact
// state as they were. Passing nullopt empties the slot, and the next use then reads the
// configuration again.
ServerResult<void> ServerConnection::set_server_url(const std::optional<std::string>& address) {
    std::optional<std::string> normalized;
    if (address) normalized = VD_TRY(validate_server_url(*address));
    std::lock_guard lock(slot_mutex_);
    address_ = std::move(normalized);
    // Targets handed out earlier carry the old number. If one was taken at generation 3 and this
    // makes it 4, its note_contact(3, ...) no longer matches and is ignored.
    ++generation_;
    contact_ = ContactState::not_contacted;
    return {};
}

ServerResult<ServerConnection::Target> ServerConnection::server_agent() {
    load_server_url();
    std::string address;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(slot_mutex_);
        if (!address_) return fault(Fault::not_configured);
        address = *address_;
        // Address and generation are copied under one lock so that they belong together; read
        // separately, an old address could be paired with a new generation.
        generation = generation_;
    }
    auto normalized = VD_TRY(validate_server_url(address));
    auto agent = VD_TRY(Agent::make(normalized, config_.agent, cancel_));
    return Target{std::move(normalized), std::move(agent), generation};
}

ContactState ServerConnection::contact_state() const {
    std::lock_guard lock(slot_mutex_);
    return contact_;
}

void ServerConnection::note_contact(std::uint64_t generation, bool answered) {
    std::lock_guard lock(slot_mutex_);
    if (generation == generation_) contact_ = answered ? ContactState::answered : ContactState::failed;
}

// The exact text that gets signed: six parts joined by newlines, with none at the end. For path /a
// and timestamp 100 it begins "VD1\nPOST\n/a\n100\n". Any change in order or separators changes
// the signature.
std::string signed_message(std::string_view path, std::uint64_t timestamp, std::string_view nonce_hex,
                           std::string_view body_sha256_hex) {
    return fmt::format("VD1\nPOST\n{}\n{}\n{}\n{}", path, timestamp, nonce_hex, body_sha256_hex);
}

ServerResult<std::vector<std::pair<std::string, std::string>>> signed_headers(
    std::string_view path, std::string_view body, const DeviceKey& key, const std::optional<std::string>& device_id) {
    const std::uint64_t timestamp = unix_now();
    const auto nonce = VD_TRY(random_bytes(16));
    const std::string nonce_hex =
        hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
    // The timestamp and nonce signed here are the same values sent in the headers below; producing
    // either one afresh for a header would break the match with the signature.
    const auto signature = VD_TRY(key.sign(signed_message(path, timestamp, nonce_hex, sha256_hex(body))));
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/json"},
        {"X-VD-Timestamp", std::to_string(timestamp)},
        {"X-VD-Nonce", nonce_hex},
        {"X-VD-Signature", base64url(signature)},
    };
    if (device_id) headers.emplace_back("X-VD-Device", *device_id);
    return headers;
}

// The second member of the outcome says whether the server itself answered. It is true for a
// readable body under status 400 and for an error body that parses; a 502 with an HTML page yields
// http_status and false.
PostOutcome signed_post(const ServerConnection::Target& target, std::string_view path, std::string_view body,
                        const DeviceKey& key, const std::optional<std::string>& device_id) {
    auto headers = signed_headers(path, body, key, device_id);
    if (!headers) return {vd::fail(std::move(headers).error()), false};
    auto answer = target.agent.post(target.address + std::string(path), *headers, body);
    if (!answer) {
        log::debug(kLog, "servidor: POST {} sin respuesta", path);
        return {vd::fail(classify_connection_error(target.address, answer.error())), false};
    }
    log::debug(kLog, "servidor: POST {} respondió {}", path, answer->status);
    // The body goes on inside a frame, which is UTF-8 JSON: bytes that are
    // not text never pass as the server's answer or its error message.
    const bool readable = !answer->body_error && vd::is_valid_utf8(answer->body);
    if (answer->status < 400) {
        if (answer->body_error) return {fault(Fault::body_unreadable, *answer->body_error), false};
        if (!readable) return {fault(Fault::body_unreadable, unreadable_body_text), false};
        return {std::move(answer->body), true};
    }
    // A body that cannot be read counts as empty.
    auto inner = parse_error_body(readable ? std::string_view(answer->body) : std::string_view());
    if (inner) return {vd::fail(server_sent_error(std::move(inner->code), std::move(inner->message))), true};
    return {fault(Fault::http_status, answer->status), false};
}

}  // namespace vd::server
