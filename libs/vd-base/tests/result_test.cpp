#include "vd/base/result.hpp"

#include <gtest/gtest.h>

namespace {

vd::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return vd::fail("bad_request", "no es un dígito");
    return c - '0';
}

vd::Result<int> sum_digits(char a, char b) {
    int x = VD_TRY(parse_digit(a));
    int y = VD_TRY(parse_digit(b));
    return x + y;
}

vd::Status check_digit(char c) {
    VD_TRYV(parse_digit(c));
    return vd::ok();
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(*sum_digits('3', '4'), 7);
    auto r = sum_digits('3', 'x');
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_request");
    EXPECT_EQ(r.error().message, "no es un dígito");
    EXPECT_TRUE(check_digit('1'));
    EXPECT_FALSE(check_digit('z'));
}

TEST(Result, HoldsMoveOnlyValues) {
    vd::Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}

}  // namespace
