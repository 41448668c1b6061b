#pragma once
// Real HTTPS peers on 127.0.0.1 for the connection's tests: a throwaway
// authority and certificates made with OpenSSL, a cpp-httplib server that
// notes every request it is sent, a port that refuses connections and one
// that accepts but never answers.

#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vd/base/unique_fd.hpp"
#include "vd/test/scoped_env.hpp"

namespace vd::server::test {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// A key and its certificate.
struct Credential {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::unique_ptr<X509, X509Free> cert;
    std::string cert_pem() const;
};

// A self-signed authority that issues server certificates.
struct Authority {
    Credential self;
    explicit Authority(const std::string& name);
    // A server certificate for the subject alternative names, e.g. "IP:127.0.0.1,DNS:localhost".
    Credential issue(const std::string& names) const;
    // Its certificate as a PEM file in `folder`.
    std::filesystem::path write_pem(const std::filesystem::path& folder, const std::string& file) const;
};

struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int client_port = 0;  // the same for requests over one connection
    std::optional<std::string> header(const std::string& name) const;
};

// An HTTPS server on 127.0.0.1 on a free port, serving until it ends.
class HttpsPeer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit HttpsPeer(const Credential& credential);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    // Handlers are added before start(); each request is noted before it is answered.
    void get(const std::string& pattern, Handler handler);
    void post(const std::string& pattern, Handler handler);
    void start();

    std::string address() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<SeenRequest> seen() const;

private:
    Handler noting(Handler handler);

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex seen_mutex_;  // guards seen_
    std::vector<SeenRequest> seen_;
};

// A TCP port on 127.0.0.1 that is bound but not listening: connections to it are refused.
struct RefusingPort {
    unique_fd fd;
    int port = 0;
    RefusingPort();
};

// A listening TCP port that never accepts, so a client's TLS hello is never answered.
struct SilentPort {
    unique_fd fd;
    int port = 0;
    SilentPort();
};

using vd::test::ScopedEnv;

// Whether `signature` is the Ed25519 signature of `message` by `public_key`.
bool verifies(const std::array<std::uint8_t, 32>& public_key, std::string_view message,
              std::span<const std::uint8_t> signature);
// Standard base64url without padding decoded; nothing for other text.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

}  // namespace vd::server::test
