#pragma once
// The service's own detector: one compiled YARA rule set (the built-in rules,
// then the rules of the installed signature pack) and the pack's table of
// SHA-256 hashes of known bad files. An engine never changes once built;
// installing a newer pack builds a whole new one.
//
// Threat: pack text comes from the server. Its rules are compiled with the
// YARA include directive disabled, so a pack can never make the compiler read
// a file; only a pack whose token verified reaches the compiler at all.
// Cost: compiling runs on the caller's thread (about 40 ms per 1,000 rules).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vd/base/result.hpp"

struct YR_RULES;

namespace vd::security {

using HashMap = std::unordered_map<std::string, std::string>;  // lower-case SHA-256 -> threat name

class ScanEngine {
public:
    ScanEngine(std::optional<std::uint64_t> pack_version, YR_RULES* rules, HashMap hashes,
               std::uint32_t rule_count) noexcept;
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    // Absent while only the built-in rules are loaded.
    std::optional<std::uint64_t> pack_version() const noexcept { return pack_version_; }
    std::uint32_t rules_loaded() const noexcept { return rule_count_; }
    std::uint32_t hashes_loaded() const noexcept { return static_cast<std::uint32_t>(hashes_.size()); }
    const HashMap& hashes() const noexcept { return hashes_; }
    // The threat name the pack gives a lower-case SHA-256, or null.
    const std::string* threat_of_hash(const std::string& sha256) const;
    YR_RULES* rules() const noexcept { return rules_; }

private:
    std::optional<std::uint64_t> pack_version_;
    YR_RULES* rules_;  // owned
    HashMap hashes_;
    std::uint32_t rule_count_;
};

using EnginePtr = std::shared_ptr<const ScanEngine>;

// The rules fixed in the program: the EICAR test file and the service's own
// harmless test sample, each matched only at offset 0 of a file under 128 bytes.
std::string_view builtin_rules_text() noexcept;

// Compiles the texts in order into one namespace (a text of white space only
// is skipped). Error `pack_invalid` "reglas no válidas: {}" with the first
// compile error of the first failing text; an identifier defined by an
// earlier text is such an error.
vd::Result<EnginePtr> compile_rule_sources(std::span<const std::string_view> texts, HashMap hashes,
                                           std::optional<std::uint64_t> pack_version);

// The built-in rules alone. They always compile; if they ever did not, the
// program is wrong and stops with "las reglas incluidas deben compilar".
EnginePtr builtin_scan_engine();

// The payload of a signature pack.
struct Pack {
    std::string kind;
    std::uint64_t v = 0;
    std::string yara;
    std::vector<std::pair<std::string, std::string>> hashes;  // (SHA-256 as written, threat name)
};

// Errors `pack_invalid`: "paquete ilegible: {}" (the JSON reader's text), "no
// es un paquete de firmas", "huella no válida en el paquete: {}".
vd::Result<Pack> parse_security_pack(std::string_view payload);
// Built-in rules plus the pack's rules and hashes (later duplicates win).
vd::Result<EnginePtr> build_scan_engine(const Pack& pack);

// The first matching rule that is not private, as "Veldrin." + identifier;
// none when nothing (or only private rules) matched. Each call has its own
// scanner with a 20-second limit. Error `scan_failed` with the scanner's text.
vd::Result<std::optional<std::string>> yara_scan_fd(const ScanEngine& engine, int fd);
vd::Result<std::optional<std::string>> yara_scan_file(const ScanEngine& engine, const std::string& host_path);
// The same over bytes already read (a file's whole content).
vd::Result<std::optional<std::string>> yara_scan_memory(const ScanEngine& engine, const unsigned char* data,
                                                        std::size_t size);

// SHA-256 of the whole content as 64 lower-case hex digits, streamed through
// one 256 KiB buffer. Error `io_error` with the system's text.
vd::Result<std::string> sha256_fd(int fd);
vd::Result<std::string> sha256_file(const std::string& host_path);
std::string sha256_hex(const void* data, std::size_t size);

}  // namespace vd::security
