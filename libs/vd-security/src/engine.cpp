/*
 * Compiles YARA rule texts into an engine that also carries a table of SHA-256 hashes, and runs
 * its rules over descriptors, files and memory. A pack passes from JSON through
 * parse_security_pack to build_scan_engine, which hands the built-in rules and the pack's own to
 * compile_rule_sources; builtin_scan_engine reaches the same function without a pack. Scans share
 * the compiled rules, but each call creates its own scanner. The sha256 functions give lowercase
 * hex, the form threat_of_hash needs for its lookup. Bad input comes back as a Fault, while a
 * libyara that cannot start or built-in rules that do not compile end the process.
 */
#include "vd/security/engine.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <yara.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "vd/base/unique_fd.hpp"
#include "vd/json/describe.hpp"
#include "vd/base/os_error.hpp"
#include "vd/platform/wide_text.hpp"
#include "vd/security/errors.hpp"

// A pair of the pack's `hashes`: only a list of exactly two texts.
template <>
struct vd::json::Codec<std::pair<std::string, std::string>> {
    static constexpr std::string_view expecting = "a tuple of size 2";
    // Reads the pair straight from JSON text, without building a Value first. The closing bracket
    // has to be asked for like an element, hence three next_element calls for two texts.
    static ReadStatus read(Reader& r, std::pair<std::string, std::string>& out) {
        const int c = r.peek_ws();
        if (c != '[') {
            if (c < 0) return vd::fail(r.peek_error(msg::eof_value));
            return vd::fail(r.peek_invalid_type(expecting));
        }
        return r.array([&]() -> ReadStatus {
            bool first = true;
            std::string* parts[] = {&out.first, &out.second};
            for (std::size_t i = 0; i < 2; ++i) {
                auto more = r.next_element(first);
                if (!more) return vd::fail(std::move(more).error());
                // The list ended early: ["a"] arrives here with i = 1, so the error reports a
                // length of 1.
                if (!*more) return vd::fail(invalid_length(i, expecting));
                VD_TRYV(r.read_string(*parts[i]));
            }
            // A further element is refused here: ["a","b","c"] fails at "c" instead of dropping it
            // silently.
            auto more = r.next_element(first);
            if (!more) return vd::fail(std::move(more).error());
            if (*more) return vd::fail(r.error("trailing characters"));
            return {};
        });
    }
    // The same rule for JSON that is already parsed. The size is known beforehand, so a list of
    // three fails as a wrong length and not as trailing characters.
    static ReadStatus read(Value& v, std::pair<std::string, std::string>& out) {
        if (!v.is_array()) return vd::fail(invalid_type(found(v), expecting));
        auto& items = v.as_array();
        if (items.size() != 2) return vd::fail(invalid_length(items.size(), expecting));
        VD_TRYV(Codec<std::string>::read(items[0], out.first));
        return Codec<std::string>::read(items[1], out.second);
    }
    static void write(std::string& out, const std::pair<std::string, std::string>& p) {
        out.push_back('[');
        write_string(out, p.first);
        out.push_back(',');
        write_string(out, p.second);
        out.push_back(']');
    }
};

// A pack may carry hashes without rules or rules without hashes: compile_rule_sources skips a
// blank rule text, and an empty hash table matches nothing.
template <>
struct vd::json::Describe<vd::security::Pack> {
    using Self = vd::security::Pack;
    static constexpr std::string_view name = "struct Pack";
    static constexpr auto fields =
        vd::json::fields(vd::json::field("kind", &Self::kind), vd::json::field("v", &Self::v),
                         vd::json::defaulted("yara", &Self::yara), vd::json::defaulted("hashes", &Self::hashes));
};

namespace vd::security {

namespace {

// Both rules want their bytes at offset 0 of a file shorter than 128 bytes, so a longer document
// that quotes the test string does not match. The rule identifiers show up in results, for
// instance as "Veldrin.EICAR_Test_File", so renaming a rule renames the threat. Pack rules join
// the same namespace, where a second rule with one of these identifiers is a compile error.
constexpr std::string_view builtin_rules = R"(// Reglas incluidas en el programa. Son pocas a propósito: solo lo que se puede detectar sin falsos positivos.
// La capacidad real de detección viene de los motores externos (ClamAV, Microsoft Defender) y del paquete

rule EICAR_Test_File : test
{
    meta:
        description = "Archivo de prueba EICAR: inofensivo, estándar de la industria para probar antivirus"
    strings:
        // Escrita en hexadecimal para que el propio archivo de reglas no active a otros antivirus.
        $e = { 58 35 4F 21 50 25 40 41 50 5B 34 5C 50 5A 58 35 34 28 50 5E 29 37 43 43 29 37 7D 24 45 49 43 41 52 2D 53 54 41 4E 44 41 52 44 2D 41 4E 54 49 56 49 52 55 53 2D 54 45 53 54 2D 46 49 4C 45 21 24 48 2B 48 2A }
    condition:
        filesize < 128 and $e at 0
}

rule Test_Sample : test
{
    meta:
        description = "Archivo de prueba de Veldrin: inofensivo y distinto de EICAR, para comprobar la protección sin que Windows lo borre"
    strings:
        $s = { 56 45 4C 44 52 49 4E 2D 54 45 53 54 2D 53 41 4D 50 4C 45 2D 48 41 52 4D 4C 45 53 53 2D 56 31 }
    condition:
        filesize < 128 and $s at 0
}
)";

// libyara keeps process-wide tables; they are set up once and live as long as the process.
void ensure_yara() {
    // call_once makes threads that arrive during the first setup wait for it to finish, so none of
    // them goes on with half-built tables.
    static std::once_flag once;
    std::call_once(once, [] {
        if (yr_initialize() != ERROR_SUCCESS) {
            std::fputs("libyara no se pudo iniciar\n", stderr);
            std::abort();
        }
    });
}

// Frees the compiler on each way out of compile_rule_sources. The rules taken from it are a
// separate object and outlive it.
struct CompilerFree {
    void operator()(YR_COMPILER* c) const noexcept { yr_compiler_destroy(c); }
};

// Filled by on_compile_message through the user pointer. The first error is kept, since later ones
// are often just its consequences.
struct CompileErrors {
    bool any = false;
    std::string first;
};

void on_compile_message(int level, const char* /*file*/, int line, const YR_RULE* /*rule*/, const char* message,
                        void* user) {
    auto* errors = static_cast<CompileErrors*>(user);
    // libyara reports warnings through this callback too; they must not be recorded as the reason
    // for a failure.
    if (level != YARA_ERROR_LEVEL_ERROR || errors->any) return;
    errors->any = true;
    // The text is copied at once into a string of our own. A null message becomes empty text,
    // because fmt refuses a null character pointer.
    errors->first = fmt::format("línea {}: {}", line, message ? message : "");
}

bool is_blank(std::string_view text) { return vd::platform::trim_white_space(text).empty(); }

// A SHA-256 is 32 bytes, so 64 digits. Both letter cases pass here; build_scan_engine brings them
// to lowercase.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

constexpr char hex_digits[] = "0123456789abcdef";

// Two digits per byte, high half first: 0x4F gives "4f". Uppercase digits here would make lookups
// in the hash table miss.
std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = hex_digits[bytes[i] & 0xF];
    }
    return out;
}

struct ScannerFree {
    void operator()(YR_SCANNER* s) const noexcept { yr_scanner_destroy(s); }
};

// The result of one scan. No threat means that no public rule matched, which is different from a
// scan that failed.
struct ScanHit {
    std::optional<std::string> threat;
};

// libyara calls this for rules that do not match and for the end of the scan as well, so other
// messages just let it go on. Private rules are helpers for the conditions of others and name no
// threat. The first public match stops the scan, so a file that matches several rules is reported
// under one name.
int on_scan_message(YR_SCAN_CONTEXT* /*context*/, int message, void* data, void* user) {
    if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
    const auto* rule = static_cast<const YR_RULE*>(data);
    if (RULE_IS_PRIVATE(rule)) return CALLBACK_CONTINUE;
    static_cast<ScanHit*>(user)->threat = std::string("Veldrin.") + rule->identifier;
    return CALLBACK_ABORT;
}

std::string yara_error_text(int code) {
    switch (code) {
        case ERROR_SCAN_TIMEOUT: return "el análisis superó el tiempo límite";
        case ERROR_COULD_NOT_OPEN_FILE: return "no se pudo abrir el archivo";
        case ERROR_COULD_NOT_MAP_FILE: return "no se pudo leer el archivo";
        case ERROR_INSUFFICIENT_MEMORY: return "memoria insuficiente";
        case ERROR_TOO_MANY_MATCHES: return "demasiadas coincidencias";
        default: return fmt::format("error de YARA {}", code);
    }
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

}  // namespace

// Takes ownership of `rules`, which the destructor frees; the caller must not destroy them itself.
ScanEngine::ScanEngine(std::optional<std::uint64_t> pack_version, YR_RULES* rules, HashMap hashes,
                       std::uint32_t rule_count) noexcept
    : pack_version_(pack_version), rules_(rules), hashes_(std::move(hashes)), rule_count_(rule_count) {}

// Scanners work on these rules without owning them, so whoever scans must hold the engine until
// the scan has returned.
ScanEngine::~ScanEngine() {
    if (rules_) yr_rules_destroy(rules_);
}

// The key is compared exactly, so it must be lowercase hex as sha256_fd returns it. The pointer
// leads into this engine's table and is valid no longer than the engine; null means the hash is
// not listed.
const std::string* ScanEngine::threat_of_hash(const std::string& sha256) const {
    const auto it = hashes_.find(sha256);
    return it == hashes_.end() ? nullptr : &it->second;
}

std::string_view builtin_rules_text() noexcept { return builtin_rules; }

// Compiles the texts into one rule set. The first text that fails ends the build, so a caller gets
// a complete engine or an error and can keep using the engine it had.
vd::Result<EnginePtr> compile_rule_sources(std::span<const std::string_view> texts, HashMap hashes,
                                           std::optional<std::uint64_t> pack_version) {
    ensure_yara();
    YR_COMPILER* raw = nullptr;
    if (yr_compiler_create(&raw) != ERROR_SUCCESS)
        return security_fail(Fault::pack_rules_invalid, "memoria insuficiente");
    std::unique_ptr<YR_COMPILER, CompilerFree> compiler(raw);
    // Rules never read files: without an include callback every include is refused.
    yr_compiler_set_include_callback(compiler.get(), nullptr, nullptr, nullptr);
    // The compiler keeps this address for its callback, so the object has to stay alive for all
    // the add_string calls below.
    CompileErrors errors;
    yr_compiler_set_callback(compiler.get(), on_compile_message, &errors);
    for (std::string_view text : texts) {
        if (is_blank(text)) continue;
        // libyara reads NUL-terminated text; a NUL inside the pack text is refused.
        if (text.find('\0') != std::string_view::npos)
            return security_fail(Fault::pack_rules_invalid, "el texto de las reglas contiene un carácter NUL");
        // A string_view need not end in NUL, so libyara gets a copy that does.
        const std::string source(text);
        // The result is the number of errors. libyara gives no rules from a compiler that has had
        // one, so there is no going on to the next text.
        if (yr_compiler_add_string(compiler.get(), source.c_str(), nullptr) != 0)
            return security_fail(Fault::pack_rules_invalid, errors.any ? errors.first : "error de compilación");
    }
    YR_RULES* rules = nullptr;
    if (yr_compiler_get_rules(compiler.get(), &rules) != ERROR_SUCCESS)
        return security_fail(Fault::pack_rules_invalid, "memoria insuficiente");
    YR_RULES_STATS stats{};
    // The count covers all texts together: the built-in rules alone give 2, and a pack with 5
    // rules gives 7.
    yr_rules_get_stats(rules, &stats);
    return EnginePtr(std::make_shared<ScanEngine>(pack_version, rules, std::move(hashes), stats.num_rules));
}

// The engine for running without a pack, marked by the missing version. Its text is part of the
// program, so a compile error is a defect in the build and not bad input; hence the abort.
EnginePtr builtin_scan_engine() {
    const std::string_view texts[] = {builtin_rules};
    auto engine = compile_rule_sources(texts, {}, std::nullopt);
    if (!engine) {
        std::fprintf(stderr, "las reglas incluidas deben compilar: %s\n", engine.error().message.c_str());
        std::abort();
    }
    return std::move(*engine);
}

// Checks the form of the payload in order: readable JSON, the right kind, well-formed hashes. It
// looks at no signature, which is verify_signed_token's part, and rule errors appear later, in
// build_scan_engine.
vd::Result<Pack> parse_security_pack(std::string_view payload) {
    auto pack = vd::json::read<Pack>(payload);
    if (!pack) return security_fail(Fault::pack_unreadable, pack.error().text());
    if (pack->kind != "pack") return security_fail(Fault::pack_not_a_pack);
    // One malformed hash refuses the whole pack. Kept in the table, it could not match a digest
    // and the entry would be lost unnoticed.
    for (const auto& [hash, name] : pack->hashes)
        if (!is_hex_digest(hash)) return security_fail(Fault::pack_bad_hash, hash);
    return std::move(*pack);
}

vd::Result<EnginePtr> build_scan_engine(const Pack& pack) {
    HashMap hashes;
    hashes.reserve(pack.hashes.size());
    for (const auto& [hash, name] : pack.hashes) {
        // Keys are lowercased to match what hex() writes. Two entries that differ in letter case
        // become one key, and the later name wins.
        std::string key(hash);
        for (char& c : key)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        hashes.insert_or_assign(std::move(key), name);
    }
    // The built-in rules go in with each pack, so installing one adds to them and does not replace
    // them.
    const std::string_view texts[] = {builtin_rules, pack.yara};
    return compile_rule_sources(texts, std::move(hashes), pack.v);
}

namespace {

// Each call has its own scanner over the shared rules, so scans on several
// threads never meet; `scan` runs it over one input.
template <class Scan>
vd::Result<std::optional<std::string>> yara_scan_with(const ScanEngine& engine, Scan&& scan) {
    YR_SCANNER* raw = nullptr;
    if (yr_scanner_create(engine.rules(), &raw) != ERROR_SUCCESS)
        return security_fail(Fault::scan_failed, "memoria insuficiente");
    std::unique_ptr<YR_SCANNER, ScannerFree> scanner(raw);
    ScanHit hit;
    yr_scanner_set_callback(scanner.get(), on_scan_message, &hit);
    // The limit is in seconds. A scan that runs over it ends with ERROR_SCAN_TIMEOUT and is
    // reported as failed, not as a file without threats.
    yr_scanner_set_timeout(scanner.get(), 20);
    const int rc = scan(scanner.get());
    // A callback error that arrives with a recorded match still counts as a detection; without one
    // it is a failure like the other codes.
    if (rc != ERROR_SUCCESS && !(rc == ERROR_CALLBACK_ERROR && hit.threat))
        return security_fail(Fault::scan_failed, yara_error_text(rc));
    return std::move(hit.threat);
}

}  // namespace

// libyara maps the file, so the read position of `fd` does not matter, and the caller still has to
// close it.
vd::Result<std::optional<std::string>> yara_scan_fd(const ScanEngine& engine, int fd) {
    return yara_scan_with(engine, [fd](YR_SCANNER* s) { return yr_scanner_scan_fd(s, fd); });
}

vd::Result<std::optional<std::string>> yara_scan_memory(const ScanEngine& engine, const unsigned char* data,
                                                        std::size_t size) {
    return yara_scan_with(engine, [=](YR_SCANNER* s) { return yr_scanner_scan_mem(s, data, size); });
}

vd::Result<std::optional<std::string>> yara_scan_file(const ScanEngine& engine, const std::string& host_path) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a
    // named pipe without a writer from blocking the open.
    vd::unique_fd fd(::open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return security_fail(Fault::scan_failed, vd::os_error_text(errno));
    return yara_scan_fd(engine, fd.get());
}

// Hashes from the current read position to the end and leaves the position there. A descriptor
// that was already read must be rewound first, or the digest covers just the rest.
vd::Result<std::string> sha256_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return security_fail(Fault::file_io, "SHA-256 no disponible");
    // The kernel reads ahead further when told the whole file comes in order.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t buffer_size = 262'144;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), buffer_size);
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so repeating it skips
            // nothing.
            if (errno == EINTR) continue;
            return security_fail(Fault::file_io, vd::os_error_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    // The buffer fits the largest digest OpenSSL knows; `len` comes back as 32 for SHA-256, which
    // gives 64 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return hex(digest, len);
}

// Returns a plain string, so callers have no failure to handle.
std::string sha256_hex(const void* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr) != 1) {
        // Only a broken crypto library fails a one-shot SHA-256 of memory.
        std::fputs("SHA-256 no disponible\n", stderr);
        std::abort();
    }
    return hex(digest, len);
}

vd::Result<std::string> sha256_file(const std::string& host_path) {
    vd::unique_fd fd(::open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return security_fail(Fault::file_io, vd::os_error_text(errno));
    return sha256_fd(fd.get());
}

}  // namespace vd::security
