/*
 * Checks the strict base64url form, the built-in key set, and which refusal verify_signed_token
 * gives for each kind of broken token. The broken tokens are put together from the parts of one
 * good token, so a row's message shows which check stopped it.
 */
#include <gtest/gtest.h>

#include "signing.hpp"
#include "vd/security/token.hpp"

namespace vd::security {
namespace {

using test::make_token;
using test::test_private_key;

// An empty `bytes` optional means the text must be refused, which differs from "", the valid
// result of decoding an empty text.
struct Base64Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
};

TEST(Base64Url, DecodesOnlyTheStrictForm) {
    // YQ is 011000 010000: eight bits make the letter a and the four left over are zero. YR ends
    // in 0001 instead; accepting it would give the same byte a second spelling.
    const Base64Case cases[] = {
        {"", ""},
        {"YQ", "a"},
        {"YWI", "ab"},
        {"YWJj", "abc"},
        {"-_8", "\xfb\xff"},
        {"YQ==", std::nullopt},   // padding is refused
        {"YQ=", std::nullopt},
        {"Y", std::nullopt},      // six bits are no byte
        {"YR", std::nullopt},     // trailing bits not zero
        {"YW+j", std::nullopt},   // standard alphabet is not URL-safe
        {"YW/j", std::nullopt},
        {"YW j", std::nullopt},
        {"YWJj\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = base64url_decode(c.text);
        if (c.bytes) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.bytes) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

TEST(Base64Url, RoundTripsEveryLength) {
    std::string bytes;
    for (int n = 0; n < 70; ++n) {
        auto text = base64url_encode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        auto back = base64url_decode(text);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes);
        // Growing by one byte a round covers lengths 0 to 69, so every remainder modulo 3 occurs,
        // and the values pass 127 from the fifth byte on (4 * 37 + 11 = 159).
        bytes.push_back(static_cast<char>(n * 37 + 11));
    }
}

TEST(SigningKeys, TheTestBuildCarriesTheTestKeyAndItsPrivateHalfMatches) {
    auto keys = builtin_signing_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].kid, test::test_kid);
    EXPECT_EQ(keys[0].public_key, test::public_key_of(test_private_key()));
}

struct TokenCase {
    const char* what;
    std::string token;
    const char* message;  // nullptr: valid
};

TEST(VerifySignedToken, ChecksInTheFixedOrder) {
    const std::string payload = R"({"kid":"veldrin-test-1","kind":"pack","v":1})";
    const std::string good = make_token(payload);
    const std::string p64 = base64url_encode(payload);
    const std::string sig64 = good.substr(good.find('.') + 1);
    std::string flipped = payload;
    // The character before the closing brace is the version digit, so the payload stays valid JSON
    // with a known kid and only the signature can fail.
    flipped[flipped.size() - 2] = '2';
    const std::string stranger = R"({"kid":"otra-clave","v":1})";
    // Several rows break more than one rule, and that fixes the order: the rows with unreadable
    // contents or an unknown kid carry a signature made for another payload, yet the earlier fault
    // must be the one named. A second dot falls into the signature part, where it is not a
    // base64url character.
    const TokenCase cases[] = {
        {"valid", good, nullptr},
        {"no dot", p64 + sig64, "formato incorrecto"},
        {"empty", "", "formato incorrecto"},
        {"payload not base64url", "@@." + sig64, "contenido mal codificado"},
        {"payload padded", p64 + "=." + sig64, "contenido mal codificado"},
        {"signature not base64url", p64 + ".a+b", "firma mal codificada"},
        {"second dot", p64 + "." + sig64 + ".x", "firma mal codificada"},
        {"signature padded", p64 + "." + sig64 + "==", "firma mal codificada"},
        {"signature short", p64 + "." + base64url_encode(std::string(63, 'x')), "firma con tamaño incorrecto"},
        {"signature long", p64 + "." + base64url_encode(std::string(65, 'x')), "firma con tamaño incorrecto"},
        {"payload not JSON", base64url_encode("kid") + "." + sig64, "contenido ilegible"},
        {"kid not a text", base64url_encode(R"({"kid":7})") + "." + sig64, "contenido ilegible"},
        {"kid twice", base64url_encode(R"({"kid":"veldrin-test-1","kid":"veldrin-test-1"})") + "." + sig64,
         "contenido ilegible"},
        {"no kid", base64url_encode(R"({"v":1})") + "." + sig64, "contenido ilegible"},
        {"unknown kid", base64url_encode(stranger) + "." + sig64, "firmado con una clave no reconocida"},
        {"payload changed", base64url_encode(flipped) + "." + sig64, "la firma no es válida"},
        {"signed by a stranger under the test kid", make_token(payload, test::stranger_private_key()),
         "la firma no es válida"},
    };
    for (const auto& c : cases) {
        auto got = verify_signed_token(c.token, builtin_signing_keys());
        if (!c.message) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message;
            EXPECT_EQ(*got, payload) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            // Refusals share one code, so the message alone tells the checks apart.
            EXPECT_EQ(got.error().code, vd::ErrorCode::invalid_token) << c.what;
            EXPECT_EQ(got.error().message, c.message) << c.what;
        }
    }
}

// The token is properly signed with the test key, so this also shows that an empty set does not
// fall back to the built-in keys.
TEST(VerifySignedToken, NoKeySetVerifiesNothing) {
    auto got = verify_signed_token(make_token(R"({"kid":"veldrin-test-1"})"), {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "firmado con una clave no reconocida");
}

}  // namespace
}  // namespace vd::security
