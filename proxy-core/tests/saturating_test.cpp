/*
 * Checks the saturating integer helpers on fixed operands: a result that would leave the type's
 * range must come out as the nearest bound instead of wrapping. One table drives the signed sum,
 * difference and product, while the unsigned forms and the helpers that mix a signed instant with
 * an unsigned count are checked call by call.
 */
#include "proxy_core/util/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace proxy_core::util;

namespace {
constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
}  // namespace

TEST(Saturating, SignedSumsClampAtTheBounds) {
    struct Case {
        std::int64_t a, b, sum, diff, product;
    };
    // The last row needs the clamp because 0 - i64min would be 2^63, one more than i64max.
    const Case cases[] = {
        {1, 2, 3, -1, 2},
        {i64max, 1, i64max, i64max - 1, i64max},
        {i64max, i64max, i64max, 0, i64max},
        {i64min, -1, i64min, i64min + 1, i64max},
        {i64min, 1, i64min + 1, i64min, i64min},
        {-5, i64max, i64max - 5, i64min, i64min},
        {1'700'000'000, i64max, i64max, i64min + 1'700'000'001, i64max},
        {0, i64min, i64min, i64max, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_sub(c.a, c.b), c.diff) << c.a << " - " << c.b;
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    }
}

TEST(Saturating, UnsignedSumsClampAtZeroAndTheMaximum) {
    EXPECT_EQ(saturating_add<std::uint64_t>(u64max, 1), u64max);
    EXPECT_EQ(saturating_sub<std::uint64_t>(1, 2), 0u);
    EXPECT_EQ(saturating_mul<std::uint64_t>(u64max / 2, 3), u64max);
    EXPECT_EQ(saturating_mul<std::uint64_t>(86400, 30), 2'592'000u);
}

// Some large counts still end inside the range. For example, i64min + u64max is -2^63 + 2^64 - 1,
// exactly i64max, so converting the count to signed before adding would give a wrong result.
TEST(Saturating, InstantsPlusOrMinusUnsignedCounts) {
    EXPECT_EQ(saturating_add_unsigned(1000, 5), 1005);
    EXPECT_EQ(saturating_add_unsigned(1000, u64max), i64max);
    EXPECT_EQ(saturating_add_unsigned(-10, u64max), i64max);
    EXPECT_EQ(saturating_add_unsigned(i64min, static_cast<std::uint64_t>(i64max)), -1);
    EXPECT_EQ(saturating_add_unsigned(i64min, u64max), i64max);
    EXPECT_EQ(saturating_sub_unsigned(1000, 5), 995);
    EXPECT_EQ(saturating_sub_unsigned(1000, u64max), i64min);
    EXPECT_EQ(saturating_sub_unsigned(i64max, u64max), i64min);
    EXPECT_EQ(saturating_sub_unsigned(i64max, static_cast<std::uint64_t>(i64max) + 1), -1);
}
