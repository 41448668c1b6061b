#pragma once
// Shared pieces of the round-trip tests: a text that needs escaping, and the
// check that a reply written and read back (from a buffered value and as a
// whole response) is the original.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vd/ipc/codec.hpp"
#include "vd/json/reader.hpp"

namespace vd::ipc::testing {

inline const std::string tricky = "C:\\Users\\ana \"ñ\" \t\x01€";

inline void expect_round_trips(const std::vector<Reply>& replies) {
    for (const auto& reply : replies) {
        std::string text;
        write_reply(reply, text);
        SCOPED_TRACE(text);
        auto value = json::parse(text);
        ASSERT_TRUE(value) << value.error().text();
        auto back = read_reply(*value);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, reply);

        // And as a whole response read straight from the text.
        auto response = read_response(response_text(42, reply));
        ASSERT_TRUE(response) << response.error().text();
        EXPECT_EQ(response->id, 42u);
        EXPECT_EQ(response->reply, reply);
    }
}

// Every alternative of the union U is among the samples.
template <class U>
void expect_every_alternative(const std::vector<U>& samples) {
    std::vector<bool> seen(std::variant_size_v<decltype(U::value)>);
    for (const auto& u : samples) seen[u.value.index()] = true;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "alternative " << i;
}

}  // namespace vd::ipc::testing
