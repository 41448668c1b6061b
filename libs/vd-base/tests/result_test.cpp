/*
 * Tests the result type and the names that error codes have on the wire. Small digit parsers show
 * how the try macros pass an error up or unwrap a value. The code tests then walk the whole
 * enumeration to prove that names are distinct and convert back, and pin the literal names that
 * clients depend on.
 */
#include "vd/base/result.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include "vd/test/error_matchers.hpp"

namespace {

vd::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return vd::fail(vd::ErrorCode::bad_request, "no es un dígito");
    return c - '0';
}

vd::Result<int> sum_digits(char a, char b) {
    // On failure VD_TRY returns the error from sum_digits at once, so b is not parsed when a is
    // bad.
    int x = VD_TRY(parse_digit(a));
    int y = VD_TRY(parse_digit(b));
    return x + y;
}

vd::Status check_digit(char c) {
    // Only success or failure matters here; the parsed digit is discarded.
    VD_TRYV(parse_digit(c));
    return vd::ok();
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(*sum_digits('3', '4'), 7);
    auto r = sum_digits('3', 'x');
    ASSERT_FALSE(r);
    EXPECT_THAT(r, vd::test::IsError(vd::ErrorCode::bad_request));
    EXPECT_EQ(r.error().message, "no es un dígito");
    EXPECT_TRUE(check_digit('1'));
    EXPECT_FALSE(check_digit('z'));
}

TEST(Result, HoldsMoveOnlyValues) {
    vd::Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    // The result must be moved from: value() on an lvalue would give a reference, and a unique_ptr
    // can't be copied out of it.
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}

TEST(ErrorCodes, OneDistinctWireNamePerCode) {
    std::set<std::string_view> seen;
    // Relies on the codes running from 0 to error_code_count - 1 without gaps, since each index is
    // cast straight to a code.
    for (std::size_t i = 0; i < vd::error_code_count; ++i) {
        const auto code = static_cast<vd::ErrorCode>(i);
        const std::string_view name = vd::wire_name(code);
        // insert reports false in second when the name is already there, which catches two codes
        // sharing one name.
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(vd::error_code_from_wire(name), code) << name;
        EXPECT_FALSE(name.empty());
        for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << name;
    }
    // Lookup is case-sensitive, and unknown or empty names give nullopt instead of a default code.
    EXPECT_EQ(vd::error_code_from_wire("Not_Found"), std::nullopt);
    EXPECT_EQ(vd::error_code_from_wire(""), std::nullopt);
}

TEST(ErrorCodes, WireNamesThatClientsAlreadyRead) {
    // These reach the pipe today; renaming one breaks every desktop program.
    const std::pair<vd::ErrorCode, std::string_view> cases[] = {
        {vd::ErrorCode::bad_request, "bad_request"},
        {vd::ErrorCode::internal, "internal"},
        {vd::ErrorCode::needs_admin, "needs_admin"},
        {vd::ErrorCode::service_not_elevated, "service_not_elevated"},
        {vd::ErrorCode::not_found, "not_found"},
        {vd::ErrorCode::access_denied, "access_denied"},
        {vd::ErrorCode::protected_process, "protected"},
        {vd::ErrorCode::process_failed, "process_failed"},
        {vd::ErrorCode::clean_failed, "clean_failed"},
        {vd::ErrorCode::startup_failed, "startup_failed"},
        {vd::ErrorCode::advanced_failed, "advanced_failed"},
        {vd::ErrorCode::history_unavailable, "history_unavailable"},
        {vd::ErrorCode::security_unavailable, "security_unavailable"},
        {vd::ErrorCode::io, "io"},
        {vd::ErrorCode::io_error, "io_error"},
    };
    // The wire name need not match the enumerator: protected_process is sent as "protected". io
    // and io_error are separate codes and must stay so.
    for (const auto& [code, name] : cases) EXPECT_EQ(vd::wire_name(code), name);
}

}  // namespace
