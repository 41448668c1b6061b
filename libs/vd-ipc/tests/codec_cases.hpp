#pragma once
// Shared helpers of the codec tests: reading a body to either its request or
// the full text of its error.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "vd/ipc/codec.hpp"

namespace vd::ipc::testing {

// What a body reads as: the request, or the full error text.
using Outcome = std::variant<Request, std::string>;

inline Outcome outcome_of(std::string_view body) {
    auto r = read_request(body);
    if (r) return std::move(r).value();
    return r.error().text();
}

inline std::string describe(const Outcome& o) {
    if (auto* text = std::get_if<std::string>(&o)) return "error: " + *text;
    std::string out = "request: ";
    write_request(std::get<Request>(o), out);
    return out;
}

inline void expect_outcome(std::string_view body, const Outcome& expected) {
    SCOPED_TRACE(std::string("body: ") + std::string(body));
    const Outcome got = outcome_of(body);
    EXPECT_EQ(describe(got), describe(expected));
    EXPECT_TRUE(got == expected);
}

// "message at line 1 column C"
inline std::string at(std::string_view message, std::size_t column, std::size_t line = 1) {
    return std::string(message) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
}

inline Request req(std::uint64_t id, Call call) {
    return Request{id, std::move(call)};
}

// The unknown-variant list of the twenty method names.
inline constexpr std::string_view method_list =
    "one of `ping`, `status`, `clean_scan`, `clean_run`, `optimize_summary`, `optimize_apply`, "
    "`startup_list`, `startup_set`, `process_list`, `process_end`, `advanced_state`, "
    "`advanced_apply`, `security`, `recover`, `uninstall`, `support`, `manage`, `history`, "
    "`about`, `server`";

}  // namespace vd::ipc::testing
