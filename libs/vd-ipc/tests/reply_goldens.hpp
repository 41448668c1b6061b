#pragma once
// Shared pieces of the reply-writing tests: a reply and the exact text it writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vd/ipc/codec.hpp"

namespace vd::ipc::testing {

struct Golden {
    Reply reply;
    std::string text;
};

inline void expect_goldens(const std::vector<Golden>& goldens) {
    for (const auto& g : goldens) {
        std::string out;
        write_reply(g.reply, out);
        EXPECT_EQ(out, g.text);
    }
}

}  // namespace vd::ipc::testing
