#pragma once
// The one HTTP agent of the server connection, on libcurl.
//
// Certificates are always checked: the system's trusted authorities
// (OpenSSL's default paths) plus, when VELDRIN_CA_FILE names a PEM file,
// the certificates in it; the file adds to the system's store and never
// replaces it. Only http and https are spoken, redirects are never
// followed (a 3xx answer is returned as it came), no proxy is used for this
// machine's own addresses, a whole request ends within its time limit and a
// body longer than its cap is a read error. Every call blocks the calling
// thread (the service runs it as a blocking job) for at most the time limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vd/server/errors.hpp"

namespace vd::server {

inline constexpr std::string_view kUserAgent = "Veldrin/0.1.0";
inline constexpr std::string_view kCaFileEnv = "VELDRIN_CA_FILE";

struct AgentSettings {
    std::chrono::milliseconds request_limit{12'000};  // the whole request, from its start
    std::chrono::milliseconds connect_limit{30'000};  // the TCP connection, every address together
    std::size_t body_limit = 10 * 1024 * 1024;
    std::optional<std::filesystem::path> ca_file;  // extra trusted authorities (PEM)
    std::string user_agent{kUserAgent};
    // A body over `body_limit` keeps its first `body_limit` bytes (still with
    // `body_error`) instead of nothing: for readers that use what fits.
    bool keep_body_prefix = false;

    // The defaults, with `ca_file` from VELDRIN_CA_FILE when it is not blank.
    static AgentSettings from_env();
};

struct HttpAnswer {
    long status = 0;
    std::string body;
    // Set when the status and headers came but the body could not be read
    // (too long, cut off, too slow); `body` is then incomplete.
    std::optional<std::string> body_error;
    // The answer's headers in arrival order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // From just before the request until the status line and headers arrived.
    std::chrono::nanoseconds latency{0};

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

class TrustedExtras;  // the certificates of VELDRIN_CA_FILE, parsed once per agent
class KeptHandles;    // libcurl handles between requests, with their live connections

class Agent {
public:
    enum class Body : bool { read, skip };

    // Reads VELDRIN_CA_FILE's certificates when the settings name one; an
    // unusable file is `offline` (kind other) with a text naming the file.
    static ServerResult<Agent> make(const std::string& address, AgentSettings settings,
                                    std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

    // One request. `headers` are sent in their order, after the user agent;
    // curl's own Accept and Expect are left out. A failure below HTTP gives
    // the transport's error text (English, from libcurl) for
    // classify_connection_error. With Body::skip the transfer ends as soon
    // as the headers are in.
    vd::Result<HttpAnswer, std::string> get(const std::string& url, Body body = Body::read) const;
    vd::Result<HttpAnswer, std::string> post(const std::string& url,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view body) const;

private:
    Agent(AgentSettings settings, std::shared_ptr<const TrustedExtras> extras,
          std::shared_ptr<const std::atomic<bool>> cancel);
    vd::Result<HttpAnswer, std::string> send(const std::string& url, bool is_post,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view body, Body read_body) const;

    AgentSettings settings_;
    std::shared_ptr<const TrustedExtras> extras_;
    std::shared_ptr<const std::atomic<bool>> cancel_;  // set: the request ends at once
    // A request takes a kept handle (or makes one) and gives it back: its
    // connection, and with it the TLS set-up and the trust store read for
    // it, serves the next request to the same server.
    std::shared_ptr<KeptHandles> handles_;
};

// `offline` with the class and the Spanish text of a transport failure; the
// address is the one the request used (its local form gets its own text).
ServerError classify_connection_error(std::string_view address, std::string_view transport_error);

// The server's {"error":{"code","message"}} (objects or arrays of their
// members; other keys ignored; a repeated key, a wrong type or anything but
// whitespace after the value is a reading error).
struct ErrorInner {
    std::string code;
    std::string message;
};
vd::Result<ErrorInner, std::string> parse_error_body(std::string_view body);

}  // namespace vd::server
