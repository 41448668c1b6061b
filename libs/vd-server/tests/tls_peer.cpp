#include "tls_peer.hpp"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <stdexcept>

namespace vd::server::test {

namespace {

std::unique_ptr<EVP_PKEY, PkeyFree> new_key() {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EVP_EC_gen");
    return key;
}

// The context names issuer and subject because some values are computed from them: "hash" reads
// the subject's public key and "keyid:always" the issuer's key identifier, so both must be in
// place before this runs.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("X509V3_EXT_conf_nid");
    // Adds a copy at the end (-1), so ext is still owned here and has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns a certificate with no issuer, extensions or signature; the caller adds them, signing
// last.
std::unique_ptr<X509, X509Free> new_cert(EVP_PKEY* subject_key, const std::string& cn, long serial) {
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starts an hour in the past so that a small clock difference does not make it "not yet
    // valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

int bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The port is left at zero, so the kernel picks a free one and bound_port has to ask which. The
// socket is bound but not listening.
unique_fd loopback_socket() {
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind 127.0.0.1");
    return fd;
}

// Serials differ within the process, as one issuer's certificates must; atomic, so threads cannot
// draw the same one.
long next_serial() {
    static std::atomic<long> serial{1};
    return serial++;
}

}  // namespace

std::string Credential::cert_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // data points into memory the BIO owns, so the text is copied before bio is released.
    return std::string(data, static_cast<std::size_t>(len));
}

Authority::Authority(const std::string& name) {
    self.key = new_key();
    self.cert = new_cert(self.key.get(), name, next_serial());
    // Issuer equal to subject, signed with its own key: a self-signed root.
    X509_set_issuer_name(self.cert.get(), X509_get_subject_name(self.cert.get()));
    add_ext(self.cert.get(), self.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(self.cert.get(), self.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(self.cert.get(), self.cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and extensions set above.
    X509_sign(self.cert.get(), self.key.get(), EVP_sha256());
}

Credential Authority::issue(const std::string& names) const {
    Credential out;
    out.key = new_key();
    out.cert = new_cert(out.key.get(), "veldrin test server", next_serial());
    X509_set_issuer_name(out.cert.get(), X509_get_subject_name(self.cert.get()));
    add_ext(out.cert.get(), self.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(out.cert.get(), self.cert.get(), NID_subject_alt_name, names.c_str());
    add_ext(out.cert.get(), self.cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(out.cert.get(), self.cert.get(), NID_authority_key_identifier, "keyid:always");
    X509_sign(out.cert.get(), self.key.get(), EVP_sha256());
    return out;
}

std::filesystem::path Authority::write_pem(const std::filesystem::path& folder, const std::string& file) const {
    auto path = folder / file;
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path, std::ios::binary) << self.cert_pem();
    return path;
}

std::optional<std::string> SeenRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

HttpsPeer::HttpsPeer(const Credential& credential) : server_(credential.cert.get(), credential.key.get()) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("HttpsPeer bind");
}

HttpsPeer::~HttpsPeer() {
    // Stopping makes the listening loop return; without it the join would wait forever. A peer
    // that was never started has no thread to join.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

HttpsPeer::Handler HttpsPeer::noting(Handler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        {
            // Released before the handler runs, so a handler that stalls does not block seen().
            std::lock_guard lock(seen_mutex_);
            seen_.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
        }
        handler(req, res);
    };
}

void HttpsPeer::get(const std::string& pattern, Handler handler) { server_.Get(pattern, noting(std::move(handler))); }
void HttpsPeer::post(const std::string& pattern, Handler handler) {
    server_.Post(pattern, noting(std::move(handler)));
}

void HttpsPeer::start() {
    // The socket already listens, so requests made before the loop runs wait in its queue.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs is lost and the loop would never end: wait for it.
    while (!server_.is_running()) std::this_thread::yield();
}

std::vector<SeenRequest> HttpsPeer::seen() const {
    std::lock_guard lock(seen_mutex_);
    // Copied under the lock, so the caller's list stays still while more requests arrive.
    return seen_;
}

// Reading the port from fd relies on fd being declared ahead of port in the class.
RefusingPort::RefusingPort() : fd(loopback_socket()), port(bound_port(fd.get())) {}

SilentPort::SilentPort() : fd(loopback_socket()), port(bound_port(fd.get())) {
    if (::listen(fd.get(), 8) != 0) throw std::runtime_error("listen");
}

bool verifies(const std::array<std::uint8_t, 32>& public_key, std::string_view message,
              std::span<const std::uint8_t> signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest is named here and the message is verified in one
    // call.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        // Maps to the standard alphabet for OpenSSL, refusing its own "+", "/" and "=" so that
        // only unpadded base64url passes.
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/' || c == '=') return std::nullopt;
    }
    // 86 characters leave 2 over, so pad is 2. A pad of 3 would mean a single leftover character,
    // whose 6 bits cannot hold a byte.
    std::size_t pad = (4 - standard.size() % 4) % 4;
    if (pad == 3) return std::nullopt;
    standard.append(pad, '=');
    std::vector<std::uint8_t> out(standard.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                            static_cast<int>(standard.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded bytes: 88 characters give 66, less 2 is the 64 of
    // a signature.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace vd::server::test
