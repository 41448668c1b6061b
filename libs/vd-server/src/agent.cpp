/*
 * Sends one blocking HTTP request through libcurl and sorts the outcome into an answer, an answer
 * whose body failed, or no answer at all. Agent::make fixes the extra certificates, and each
 * request borrows a curl handle from the agent's pool so that connections can be reused. While
 * curl runs, its callbacks fill a Transfer on the stack of Agent::send, which turns it into an
 * HttpAnswer afterwards. Without an answer the result is plain text, which
 * classify_connection_error sorts by its words, so the wording produced by transport_text matters
 * there.
 */
#include "vd/server/agent.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "files.hpp"
#include "vd/base/ascii.hpp"
#include "vd/json/json.hpp"
#include "vd/base/os_error.hpp"
#include "vd/platform/wide_text.hpp"

namespace {
// The outer object of an error body: {"error":{"code":...,"message":...}}. The two descriptions
// below tell the JSON reader which members to fill, and have to stand before the first read of
// this type.
struct ErrorBody {
    vd::server::ErrorInner error;
};
}  // namespace

template <>
struct vd::json::Describe<vd::server::ErrorInner> {
    using T = vd::server::ErrorInner;
    static constexpr std::string_view name = "struct ErrorInner";
    static constexpr auto fields = vd::json::fields(field("code", &T::code), field("message", &T::message));
};

template <>
struct vd::json::Describe<ErrorBody> {
    static constexpr std::string_view name = "struct ErrorBody";
    static constexpr auto fields = vd::json::fields(field("error", &ErrorBody::error));
};

namespace vd::server {

// Owns the certificates of the extra trust file. It is filled once by load and then shared as
// const through a shared_ptr, so each certificate is freed once, when the last holder lets go.
class TrustedExtras {
public:
    ~TrustedExtras() {
        for (X509* cert : certs_) X509_free(cert);
    }
    static ServerResult<std::shared_ptr<const TrustedExtras>> load(const std::string& address,
                                                                    const std::filesystem::path& path);
    // A fresh store of the system's authorities plus these certificates.
    X509_STORE* make_store() const;

private:
    std::vector<X509*> certs_;
};

namespace {

// A PEM bundle of a few authorities is far below this.
constexpr std::size_t kCaFileLimit = 4 * 1024 * 1024;

// libcurl's global set-up must not run twice at the same time, and agents may send from several
// threads; the flag lets one thread do it while the others wait.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_local_address(std::string_view address) {
    return address.find("://127.0.0.1") != std::string_view::npos ||
           address.find("://localhost") != std::string_view::npos ||
           address.find("://[::1]") != std::string_view::npos;
}

// One deleter for both curl types; the pointer's type picks the overload.
struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// A small pool of idle curl handles. A curl handle may serve only one thread at a time, so take
// moves it out of the pool and the request owns it alone until give_back.
class KeptHandles {
public:
    std::unique_ptr<CURL, CurlFree> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                // The handle returned last goes out first, as its connection is the most likely to
                // be still open.
                auto handle = std::move(idle_.back());
                idle_.pop_back();
                return handle;
            }
        }
        return std::unique_ptr<CURL, CurlFree>(curl_easy_init());
    }
    // Its settings go; its connection and caches stay.
    void give_back(std::unique_ptr<CURL, CurlFree> handle) {
        // Reset before the handle is stored, because its settings point at the buffers, header
        // list and Transfer of the request that has just ended.
        curl_easy_reset(handle.get());
        std::lock_guard lock(mutex_);
        // With four handles already idle, a fifth is not kept and is closed when the parameter is
        // destroyed.
        if (idle_.size() < kKept) idle_.push_back(std::move(handle));
    }

private:
    static constexpr std::size_t kKept = 4;  // a session's two threads, with room
    std::mutex mutex_;                      // guards idle_
    std::vector<std::unique_ptr<CURL, CurlFree>> idle_;
};

namespace {

// The state of one request, shared by Agent::send and the callbacks. curl calls them on the thread
// that runs curl_easy_perform, so no lock is needed.
struct Transfer {
    CURL* curl = nullptr;
    // The most body bytes accepted; body never grows beyond it.
    std::size_t body_limit = 0;
    bool skip_body = false;
    // Keeps the first body_limit bytes of a longer body instead of refusing it by its announced
    // length.
    bool keep_prefix = false;
    // Set once the final header block is complete. It separates "no answer" from "answered, but
    // the body failed".
    bool headers_done = false;
    bool too_long = false;
    long status = 0;
    std::chrono::steady_clock::time_point start;
    // From the start of the transfer to the end of the final headers; reading the body is not
    // counted.
    std::chrono::nanoseconds latency{0};
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::atomic<bool>* cancel = nullptr;
};

// curl calls this once per header line, including the status line and the blank line that ends a
// block. Returning anything but the line's length ends the transfer with an error, which
// Agent::send reads together with the flags set here.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        t->headers.clear();  // an interim answer's headers are not the real one's
        return len;
    }
    if (line != "\r\n" && line != "\n") {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                      value.back() == '\t'))
                value.remove_suffix(1);
            // "Retry-After: 5" is kept as "Retry-After" and "5". A repeated header gives several
            // entries, in the order received.
            t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return len;
    }
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // an interim answer; the real one follows
    t->headers_done = true;
    t->status = code;
    auto elapsed = std::chrono::steady_clock::now() - t->start;
    t->latency = elapsed.count() < 0 ? std::chrono::nanoseconds(0) : elapsed;
    if (t->skip_body) return 0;  // ends the transfer: nothing more is wanted
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // An unknown length is -1, so the sign is tested before the cast, which would turn it into a
    // huge number. Such bodies are measured in on_body as they arrive.
    if (!t->keep_prefix && announced > 0 && static_cast<std::uint64_t>(announced) > t->body_limit) {
        t->too_long = true;
        return 0;
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    if (t->skip_body) return 0;
    // The subtraction cannot wrap, since body never exceeds the limit. With a limit of 10 and 8
    // bytes held, a piece of 2 still fits; a piece of 5 ends the transfer, after adding its first
    // 2 bytes when the prefix is wanted.
    if (len > t->body_limit - t->body.size()) {
        if (t->keep_prefix) t->body.append(data, t->body_limit - t->body.size());
        t->too_long = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A value other than 0 makes curl abort, so a cancelled request ends at the next progress
    // call. Without a cancel flag it runs on.
    return t->cancel != nullptr && t->cancel->load() ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    const auto* extras = static_cast<const TrustedExtras*>(user);
    // Built anew for each TLS context, because the context takes the store over and frees it. An
    // error returned here fails the connection, so it does not go ahead with other authorities.
    X509_STORE* store = extras->make_store();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // the context owns it now
    return CURLE_OK;
}

std::string transport_text(CURLcode rc, const char* errbuf, CURL* curl) {
    // curl leaves the buffer empty when it has no details to give; the general text of the code
    // stands in then.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // curl words a refused connection as "Couldn't connect"; the system's own
    // reason is what tells a refusal from anything else.
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    if (rc == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED &&
        to_ascii_lower(text).find("refused") == std::string::npos)
        text += " (Connection refused)";
    return text;
}

}  // namespace

ServerResult<std::shared_ptr<const TrustedExtras>> TrustedExtras::load(const std::string& address,
                                                                        const std::filesystem::path& path) {
    // The address is needed only for the error text.
    auto text = files::read_regular(path, kCaFileLimit);
    auto refused = [&](std::string detail) {
        return vd::Unexpected<ServerError>{
            ServerError(make_fault(Fault::trust_file, address, detail), ConnectionKind::other)};
    };
    if (!text) return refused(fmt::format("{}: {}", path.string(), vd::os_error_text(text.error())));
    auto extras = std::make_shared<TrustedExtras>();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                 &BIO_free);
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        // Each certificate read belongs to the caller; from here on the destructor frees it.
        // Reading stops at the first entry that gives no certificate, and those before it are
        // kept.
        extras->certs_.push_back(cert);
    }
    // OpenSSL's error queue belongs to the thread, and an entry left in it could be taken for a
    // failure of a later TLS call.
    ERR_clear_error();  // the end of the bundle reads as an error
    if (extras->certs_.empty())
        return refused(fmt::format("{}: no contiene ningún certificado PEM", path.string()));
    return std::shared_ptr<const TrustedExtras>(std::move(extras));
}

// The caller owns the store. It takes its own reference to each certificate, so store and extras
// can be freed in either order. Null means that no store could be made or that the system's
// default paths could not be set.
X509_STORE* TrustedExtras::make_store() const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    for (X509* cert : certs_) X509_STORE_add_cert(store, cert);  // a duplicate of a system one is harmless
    ERR_clear_error();
    return store;
}

AgentSettings AgentSettings::from_env() {
    AgentSettings s;
    if (const char* ca = std::getenv(std::string(kCaFileEnv).c_str())) {
        std::string_view trimmed = platform::trim_white_space(ca);
        // A blank value counts as not set. The file is not opened here; Agent::make reads it, and
        // reports it when it is unusable.
        if (!trimmed.empty()) s.ca_file = std::filesystem::path(std::string(trimmed));
    }
    return s;
}

Agent::Agent(AgentSettings settings, std::shared_ptr<const TrustedExtras> extras,
             std::shared_ptr<const std::atomic<bool>> cancel)
    : settings_(std::move(settings)),
      extras_(std::move(extras)),
      cancel_(std::move(cancel)),
      handles_(std::make_shared<KeptHandles>()) {}

ServerResult<Agent> Agent::make(const std::string& address, AgentSettings settings,
                                std::shared_ptr<const std::atomic<bool>> cancel) {
    std::shared_ptr<const TrustedExtras> extras;
    if (settings.ca_file) {
        extras = VD_TRY(TrustedExtras::load(address, *settings.ca_file));
    } else {
        // An empty set rather than null, since on_ssl_context uses the pointer without a test; the
        // store then holds the system's authorities alone.
        extras = std::make_shared<const TrustedExtras>();
    }
    return Agent(std::move(settings), std::move(extras), std::move(cancel));
}

vd::Result<HttpAnswer, std::string> Agent::get(const std::string& url, Body body) const {
    return send(url, false, {}, {}, body);
}

vd::Result<HttpAnswer, std::string> Agent::post(const std::string& url,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body) const {
    return send(url, true, headers, body, Body::read);
}

// Fails with a text only when no final header block arrived. Any status, 500 included, is an
// answer; a body that could not be read in full is told in body_error.
vd::Result<HttpAnswer, std::string> Agent::send(const std::string& url, bool is_post,
                                                const std::vector<std::pair<std::string, std::string>>& headers,
                                                std::string_view body, Body read_body) const {
    init_curl_once();
    std::unique_ptr<CURL, CurlFree> curl = handles_->take();
    if (!curl) return vd::fail(std::string("curl_easy_init failed"));
    CURL* c = curl.get();
    // Returns the handle on every way out, early failures included. Declared after curl, it is
    // destroyed first and so can still move the handle away.
    struct GiveBack {
        KeptHandles& to;
        std::unique_ptr<CURL, CurlFree>& handle;
        ~GiveBack() {
            if (handle) to.give_back(std::move(handle));
        }
    } give_back{*handles_, curl};

    Transfer t;
    t.curl = c;
    t.body_limit = settings_.body_limit;
    t.skip_body = read_body == Body::skip;
    t.keep_prefix = settings_.keep_body_prefix;
    t.cancel = cancel_.get();

    std::unique_ptr<curl_slist, CurlFree> list;
    auto add = [&](const std::string& line) {
        // On failure curl returns null and leaves the old list alone; the unique_ptr still holds
        // that list and frees it.
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (head == nullptr) return false;
        (void)list.release();  // the head is the same list, now one line longer
        list.reset(head);
        return true;
    };
    for (const auto& [name, value] : headers)
        if (!add(name + ": " + value)) return vd::fail(std::string("out of memory"));
    // Only the agent's own user agent and the caller's headers go out.
    if (!add("Accept:") || !add("Expect:")) return vd::fail(std::string("out of memory"));

    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string& user_agent = settings_.user_agent;
    bool set = true;
    // After one refusal the remaining options are skipped, and the test of set below stops the
    // request, so nothing is sent with, say, a certificate check missing. Values go through a
    // variadic call, so numbers must already have the type curl reads, hence 0L and the casts.
    auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(c, o, v) == CURLE_OK; };
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: a 302 comes back as an answer with status 302, and the signed
    // headers go to no other address.
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    opt(CURLOPT_USERAGENT, user_agent.c_str());
    // curl does not copy the list, so it has to live until the transfer ends. A name without a
    // value, such as "Accept:", makes curl leave out the header it would add by itself.
    opt(CURLOPT_HTTPHEADER, list.get());
    // Keeps curl from using signals for its time limits, which would disturb the other threads.
    opt(CURLOPT_NOSIGNAL, 1L);
    // Covers the whole request, connecting and reading the body included.
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_limit.count()));
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_limit.count()));
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    opt(CURLOPT_CA_CACHE_TIMEOUT, 0L);  // every agent builds its own store
    opt(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    opt(CURLOPT_SSL_CTX_DATA, const_cast<TrustedExtras*>(extras_.get()));
    opt(CURLOPT_ERRORBUFFER, errbuf);
    opt(CURLOPT_HEADERFUNCTION, &on_header);
    opt(CURLOPT_HEADERDATA, &t);
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, &t);
    // Without this curl never calls on_progress and cancelling would have no effect.
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
    opt(CURLOPT_XFERINFODATA, &t);
    // This machine's own server is never reached through a proxy: plain http
    // to it must not leave the machine.
    if (is_local_address(url)) opt(CURLOPT_PROXY, "");
    if (is_post) {
        opt(CURLOPT_POST, 1L);
        // The view need not end in a zero byte, so the length is given explicitly. curl keeps only
        // the pointer, and the caller's bytes must stay in place until the transfer ends.
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        opt(CURLOPT_POSTFIELDS, body.data());
    } else {
        opt(CURLOPT_HTTPGET, 1L);
    }
    if (!set) return vd::fail(std::string("libcurl refused a setting"));

    t.start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    // The return code alone cannot decide: when the body is skipped, on_header stops the transfer
    // itself and curl reports an error although the server answered.
    if (!t.headers_done) return vd::fail(transport_text(rc, errbuf, c));

    HttpAnswer answer;
    answer.status = t.status;
    answer.latency = t.latency;
    answer.body = std::move(t.body);
    answer.headers = std::move(t.headers);
    // The body keeps what had arrived before the failure. A skipped body is no failure, whatever
    // curl returned.
    if (rc != CURLE_OK && !t.skip_body) {
        answer.body_error = t.too_long ? fmt::format("la respuesta del servidor supera el límite de {} bytes",
                                                     settings_.body_limit)
                                       : fmt::format("no se pudo leer la respuesta del servidor: {}",
                                                     transport_text(rc, errbuf, c));
    }
    return answer;
}

// Names are compared without regard to ASCII case; of a repeated header the first value is
// returned.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (to_ascii_lower(key) == to_ascii_lower(name)) return value;
    return std::nullopt;
}

// The first matching group wins, so the order counts: "SSL connection timeout" is a timeout, not a
// TLS failure. The pieces are in lower case because they are compared with the lowered text.
ServerError classify_connection_error(std::string_view address, std::string_view transport_error) {
    const std::string lower = to_ascii_lower(transport_error);
    auto has = [&](std::initializer_list<std::string_view> pieces) {
        for (auto p : pieces)
            if (lower.find(p) != std::string::npos) return true;
        return false;
    };
    if (has({"10061", "refused", "rechaz"})) {
        return ServerError(is_local_address(address) ? make_fault(Fault::refused_local, address)
                                                     : make_fault(Fault::refused_remote, address),
                           ConnectionKind::refused);
    }
    if (has({"10060", "timed out", "timeout", "tiempo"}))
        return ServerError(make_fault(Fault::timed_out, address), ConnectionKind::timeout);
    if (has({"dns", "resolve", "11001", "failed to lookup", "no such host"}))
        return ServerError(make_fault(Fault::dns, address), ConnectionKind::dns);
    if (has({"certificate", "tls", "handshake", "ssl"}))
        return ServerError(make_fault(Fault::tls, address), ConnectionKind::tls);
    // Only this row carries the transport's own text; the others name just the address.
    return ServerError(make_fault(Fault::offline_other, address, transport_error), ConnectionKind::other);
}

// Fails with the reader's text when the body does not have the shape of ErrorBody, which lets the
// caller fall back to an error of its own.
vd::Result<ErrorInner, std::string> parse_error_body(std::string_view body) {
    auto parsed = json::read<ErrorBody>(body);
    if (!parsed) return vd::fail(parsed.error().text());
    return std::move(parsed->error);
}

}  // namespace vd::server
