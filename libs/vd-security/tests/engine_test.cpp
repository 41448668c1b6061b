/*
 * Exercises the scan engine through its public calls: compiling rule text, parsing JSON packs,
 * building an engine from a pack and hashing files. The file-based tests share a fixture that
 * writes bytes to a temporary folder and scans them, so an expectation is a pair of content and
 * threat name, with nullopt for no threat. Refused rules and packs are checked through error codes
 * and Spanish message text, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vd/base/ascii.hpp"
#include "vd/security/engine.hpp"
#include "vd/test/temp_dir.hpp"

namespace vd::security {
namespace {

// The published EICAR test string, put together at run time.
std::string eicar() {
    // The halves have 28 and 40 characters, 68 in all; the doubled backslash is one byte of the
    // string.
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}
// 31 characters; a case below keeps 30 of them, losing just the final 1, and expects no match.
const std::string sample = "VELDRIN-TEST-SAMPLE-HARMLESS-V1";

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }
    std::string put(const std::string& name, const std::string& bytes) {
        const auto path = tmp.path() / name;
        // The unnamed stream closes at the end of this statement, so the bytes are written out
        // before the path is handed back. Opening truncates: a second call with the same name
        // replaces the content.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    std::optional<std::string> scan(const ScanEngine& engine, const std::string& bytes) {
        auto hit = yara_scan_file(engine, put("scanned", bytes));
        EXPECT_TRUE(hit) << hit.error().message;
        // A failed scan also returns nullopt, which a case expecting no threat would accept; the
        // EXPECT above is what marks such a test as failed.
        return hit ? *hit : std::nullopt;
    }
    vd::test::TempDir tmp;
};

TEST_F(EngineTest, BuiltInRulesFindTheTwoTestFilesOnly) {
    auto engine = builtin_scan_engine();
    EXPECT_EQ(engine->rules_loaded(), 2u);
    EXPECT_EQ(engine->hashes_loaded(), 0u);
    EXPECT_FALSE(engine->pack_version());
    ASSERT_EQ(eicar().size(), 68u);
    // The EICAR string must start at byte 0, and spaces may follow it up to a total of 127 bytes:
    // 68 + 59 spaces still match, 68 + 60 do not. The sample string also matches with a line end
    // after it.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {eicar(), "Veldrin.EICAR_Test_File"},
        {eicar() + std::string(127 - 68, ' '), "Veldrin.EICAR_Test_File"},
        {eicar() + std::string(128 - 68, ' '), std::nullopt},
        {" " + eicar(), std::nullopt},
        {sample, "Veldrin.Test_Sample"},
        {sample + "\r\n", "Veldrin.Test_Sample"},
        {sample.substr(0, 30), std::nullopt},
        {"", std::nullopt},
        {"hola", std::nullopt},
    };
    for (const auto& [bytes, threat] : cases) EXPECT_EQ(scan(*engine, bytes), threat) << bytes;
}

// An unreadable path must give an error, not the nullopt that stands for a scanned file without a
// threat.
TEST_F(EngineTest, ScanningAMissingFileIsAnError) {
    auto hit = yara_scan_file(*builtin_scan_engine(), (tmp.path() / "none").string());
    ASSERT_FALSE(hit);
    EXPECT_EQ(hit.error().code, vd::ErrorCode::scan_failed);
}

TEST_F(EngineTest, PrivateRulesCountButNeverNameAThreat) {
    const std::string_view texts[] = {builtin_rules_text(),
                                      "private rule Hola { strings: $a = \"hola\" condition: $a }\n"
                                      "rule Adios { strings: $a = \"adios\" condition: $a }"};
    // Two built-in rules and these two make 4, so the private one is counted. When both match, as
    // in "hola adios", the name comes from Adios.
    auto engine = compile_rule_sources(texts, {}, 3);
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_EQ((*engine)->rules_loaded(), 4u);
    EXPECT_EQ(scan(**engine, "hola"), std::nullopt);
    EXPECT_EQ(scan(**engine, "hola adios"), "Veldrin.Adios");
}

struct CompileCase {
    const char* what;
    std::string yara;
    const char* start;  // expected start of the message
};

TEST_F(EngineTest, BadPackRulesAreRefusedWithTheFirstError) {
    // A real file at the path that the include names: the compiler must not read it.
    const std::string secret = put("secreto.yar", "rule Robado { condition: true }");
    // The nul case passes its length, since a plain literal would end at the NUL: 26 characters of
    // rule plus the NUL make 27. Test_Sample collides with the built-in rule of that name, which
    // is compiled first. Lines are counted within the pack's own text.
    const CompileCase cases[] = {
        {"syntax", "rule { condition: }", "reglas no válidas: línea 1: "},
        {"built-in name", "rule Test_Sample { condition: true }", "reglas no válidas: línea 1: "},
        {"include", "include \"" + secret + "\"\nrule Otra { condition: true }", "reglas no válidas: línea 1: "},
        {"undefined", "rule A { condition: $x }", "reglas no válidas: "},
        {"nul", std::string("rule A { condition: true }\0", 27), "reglas no válidas: "},
    };
    for (const auto& c : cases) {
        const std::string_view texts[] = {builtin_rules_text(), c.yara};
        auto engine = compile_rule_sources(texts, {}, 1);
        ASSERT_FALSE(engine) << c.what;
        EXPECT_EQ(engine.error().code, vd::ErrorCode::pack_invalid);
        EXPECT_TRUE(engine.error().message.starts_with(c.start)) << c.what << ": " << engine.error().message;
    }
    // Checked again for the compiler's own words, which tell a refused include from a file that
    // was merely not found.
    const std::string include = "include \"" + secret + "\"";
    const std::string_view texts[] = {builtin_rules_text(), include};
    auto refused = compile_rule_sources(texts, {}, 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("includes are disabled"), std::string::npos) << refused.error().message;
}

const std::string h1 = std::string(64, 'a');
// The SHA-256 of no bytes, in capitals; its letters let the hash tests tell a lower-cased key from
// one kept as given.
const std::string h2 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

struct PackCase {
    const char* what;
    std::string payload;
    const char* message;  // nullptr: a pack
};

TEST(ParseSecurityPack, AnswersEachFaultWithItsText) {
    // An unknown key such as x is ignored, but null is not the same as absent for yara and hashes,
    // and v must be written as a plain integer: 1.0 and 1e3 are refused. substr(1) leaves 63
    // digits; adding g brings back 64, one of them not hexadecimal.
    const PackCase cases[] = {
        {"minimal", R"({"kind":"pack","v":0})", nullptr},
        {"full", R"({"kid":"k","kind":"pack","v":7,"yara":"","hashes":[[")" + h1 + R"(","Malo"]],"x":null})", nullptr},
        {"trailing white space", "{\"kind\":\"pack\",\"v\":1}\n\t ", nullptr},
        {"kind case", R"({"kind":"Pack","v":1})", "no es un paquete de firmas"},
        {"missing kind", R"({"v":1})", "paquete ilegible: missing field `kind`"},
        {"missing v", R"({"kind":"pack"})", "paquete ilegible: missing field `v`"},
        {"negative v", R"({"kind":"pack","v":-1})", "paquete ilegible: "},
        {"fraction v", R"({"kind":"pack","v":1.0})", "paquete ilegible: "},
        {"exponent v", R"({"kind":"pack","v":1e3})", "paquete ilegible: "},
        {"null yara", R"({"kind":"pack","v":1,"yara":null})", "paquete ilegible: "},
        {"null hashes", R"({"kind":"pack","v":1,"hashes":null})", "paquete ilegible: "},
        {"v twice", R"({"kind":"pack","v":1,"v":2})", "paquete ilegible: duplicate field `v`"},
        {"pair of three", R"({"kind":"pack","v":1,"hashes":[["a","b","c"]]})", "paquete ilegible: "},
        {"pair of one", R"({"kind":"pack","v":1,"hashes":[["a"]]})", "paquete ilegible: "},
        {"pair as object", R"({"kind":"pack","v":1,"hashes":[{"a":"b"}]})", "paquete ilegible: "},
        {"pair of numbers", R"({"kind":"pack","v":1,"hashes":[[1,2]]})", "paquete ilegible: "},
        {"trailing text", R"({"kind":"pack","v":1} x)", "paquete ilegible: trailing characters"},
        {"63 digits", R"({"kind":"pack","v":1,"hashes":[[")" + h1.substr(1) + R"(","M"]]})",
         "huella no válida en el paquete: "},
        {"g in it", R"({"kind":"pack","v":1,"hashes":[[")" + h1.substr(1) + R"(g","M"]]})",
         "huella no válida en el paquete: "},
    };
    for (const auto& c : cases) {
        auto pack = parse_security_pack(c.payload);
        if (!c.message) {
            EXPECT_TRUE(pack) << c.what << ": " << pack.error().message;
        } else {
            // Fatal, because the next lines read pack.error(), which exists only after a failure.
            ASSERT_FALSE(pack) << c.what;
            EXPECT_EQ(pack.error().code, vd::ErrorCode::pack_invalid);
            EXPECT_TRUE(pack.error().message.starts_with(c.message)) << c.what << ": " << pack.error().message;
        }
    }
    // Both entries are invalid, and the message must name the first.
    auto bad = parse_security_pack(R"({"kind":"pack","v":1,"hashes":[["ok","M"],["g","N"]]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "huella no válida en el paquete: ok");
}

TEST(BuildScanEngine, HashesAreLowerCaseAndTheLastNameWins) {
    // The escapes in yara decode to white space alone, which adds no rule, so rules_loaded stays
    // at 2. Two of the three hash pairs share h2: 2 hashes remain, and Dos replaces Uno.
    auto pack = parse_security_pack(R"({"kind":"pack","v":9,"yara":"  \n\t\n","hashes":[[")" + h2 + R"(","Uno"],[")" +
                                    h1 + R"(","A"],[")" + h2 + R"(","Dos"]]})");
    ASSERT_TRUE(pack) << pack.error().message;
    auto engine = build_scan_engine(*pack);
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_EQ((*engine)->rules_loaded(), 2u);
    EXPECT_EQ((*engine)->hashes_loaded(), 2u);
    EXPECT_EQ((*engine)->pack_version(), 9u);
    const std::string* name = (*engine)->threat_of_hash(vd::to_ascii_lower(h2));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "Dos");
    // The lookup does not fold case, so callers must lower the digest first.
    EXPECT_FALSE((*engine)->threat_of_hash(h2));
}

std::string reference_sha256(const std::string& bytes) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    static const char* hexd = "0123456789abcdef";
    std::string out;
    // The high four bits come first: byte 0xba gives "ba".
    for (unsigned i = 0; i < n; ++i) out += {hexd[d[i] >> 4], hexd[d[i] & 15]};
    return out;
}

TEST_F(EngineTest, Sha256OfWholeFiles) {
    EXPECT_EQ(*sha256_file(put("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*sha256_file(put("abc", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Several buffers and a short last one.
    std::string big(262'144 * 3 + 17, '\0');
    // The low byte of i * 131 repeats every 256 bytes; the shifted term changes it from one
    // 512-byte stretch to the next.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
    EXPECT_EQ(*sha256_file(put("big", big)), reference_sha256(big));
    // Hashing reports io_error where yara_scan_file reports scan_failed. For a folder just the
    // failure is pinned, not its code.
    auto missing = sha256_file((tmp.path() / "none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, vd::ErrorCode::io_error);
    auto dir = sha256_file(tmp.path().string());
    EXPECT_FALSE(dir);
}

}  // namespace
}  // namespace vd::security
