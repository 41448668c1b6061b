/*
 * Checks, without a network, that read_pack_reply turns a JSON body into an optional pack text or
 * a server_error, and that pack_request_body writes the installed number, or null, under "have".
 */
#include "vd/server/pack.hpp"

#include <gtest/gtest.h>

namespace vd::server {
namespace {

TEST(PackReply, ReadsThePackOrNothingAndRefusesEverythingElse) {
    struct Case {
        std::string_view body;
        // Compared only in readable rows; in the refused ones it is just a filler.
        std::optional<std::string> pack;
        // Keeps "no pack" apart from "refused": {} succeeds holding nullopt, while {"pack":1} is
        // an error even though the JSON itself is well formed.
        bool readable;
    };
    const Case cases[] = {
        {"{}", std::nullopt, true},
        {" {\"pack\":null} \n", std::nullopt, true},
        {R"({"pack":"a.b","version":3,"extra":[1]})", "a.b", true},
        {R"({"version":null})", std::nullopt, true},
        {"no es json", std::nullopt, false},
        {"{} {}", std::nullopt, false},
        {R"({"pack":1})", std::nullopt, false},
        {R"({"pack":"a","pack":"b"})", std::nullopt, false},
        {R"({"version":"7"})", std::nullopt, false},
        {R"(["a.b",null])", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto read = read_pack_reply(c.body);
        ASSERT_EQ(read.has_value(), c.readable) << c.body;
        if (c.readable) {
            EXPECT_EQ(*read, c.pack) << c.body;
        } else {
            EXPECT_EQ(read.error().code(), "server_error") << c.body;
            EXPECT_EQ(read.error().message(), "respuesta del servidor ilegible") << c.body;
        }
    }
}

TEST(PackReply, RequestSaysWhatIsInstalled) {
    EXPECT_EQ(pack_request_body(std::nullopt), "{\"have\":null}");
    EXPECT_EQ(pack_request_body(42), "{\"have\":42}");
}

}  // namespace
}  // namespace vd::server
