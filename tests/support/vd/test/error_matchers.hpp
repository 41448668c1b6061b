#pragma once
// gmock matchers for vd::Result and vd::Error, so a test states the code and
// message it expects in one line:
//   EXPECT_THAT(r, IsError(vd::ErrorCode::not_found));
//   EXPECT_THAT(r, IsErrorWith(vd::ErrorCode::bad_request, HasSubstr("categoría")));
//   EXPECT_THAT(r, IsOkAndHolds(Eq(7)));

#include <gmock/gmock.h>

#include <ostream>
#include <type_traits>

#include "vd/base/result.hpp"

namespace vd {

// gtest prints codes by their wire names.
inline void PrintTo(ErrorCode code, std::ostream* os) { *os << wire_name(code); }
inline void PrintTo(const Error& error, std::ostream* os) {
    *os << "{" << wire_name(error.code) << ", \"" << error.message << "\"}";
}

}  // namespace vd

namespace vd::test {
namespace detail {

template <class R>
const Error* error_of(const R& r) {
    if constexpr (std::is_same_v<std::remove_cvref_t<R>, Error>) {
        return &r;
    } else {
        return r.has_value() ? nullptr : &r.error();
    }
}

}  // namespace detail

// A failed Result (or an Error) whose code is `code` and whose message
// matches `message_matcher`.
MATCHER_P2(IsErrorWith, code, message_matcher,
           std::string(negation ? "is not " : "is ") + "the error " + std::string(wire_name(code))) {
    const Error* e = detail::error_of(arg);
    if (!e) {
        *result_listener << "which succeeded";
        return false;
    }
    *result_listener << "whose error is " << wire_name(e->code) << ", \"" << e->message << "\"";
    return e->code == code &&
           ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const std::string&>(message_matcher), e->message,
                                         result_listener);
}

// A failed Result (or an Error) whose code is `code`, whatever its message.
MATCHER_P(IsError, code, std::string(negation ? "is not " : "is ") + "the error " + std::string(wire_name(code))) {
    return ::testing::ExplainMatchResult(IsErrorWith(code, ::testing::_), arg, result_listener);
}

// A successful Result whose value matches `value_matcher`.
MATCHER_P(IsOkAndHolds, value_matcher, std::string(negation ? "fails or holds no" : "succeeds with a") + " matching value") {
    if (!arg.has_value()) {
        *result_listener << "whose error is " << wire_name(arg.error().code) << ", \"" << arg.error().message << "\"";
        return false;
    }
    return ::testing::ExplainMatchResult(value_matcher, *arg, result_listener);
}

}  // namespace vd::test
