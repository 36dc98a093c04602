/*
 * Checks that random factors stay in their range and repeat for the same seed, and that a source
 * pinned to one position gives exact factors and scaled durations.
 */
#include "proxy_core/util/jitter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;
using proxy_core::util::Jitter;

TEST(UtilJitter, SeededSourcesRepeatTheirFactorsWithinTheRange) {
    Jitter a(42), b(42), c(43);
    std::vector<double> from_a, from_b, from_c;
    for (int i = 0; i < 200; ++i) {
        from_a.push_back(a.factor(0.8, 1.2));
        from_b.push_back(b.factor(0.8, 1.2));
        from_c.push_back(c.factor(0.8, 1.2));
    }
    EXPECT_EQ(from_a, from_b);
    EXPECT_NE(from_a, from_c);
    for (double f : from_a) {
        EXPECT_GE(f, 0.8);
        // The upper bound is exclusive for drawn factors, while a source fixed at position 1.0
        // does return it.
        EXPECT_LT(f, 1.2);
    }
    Jitter random;
    const double f = random.factor(0.5, 1.5);
    EXPECT_GE(f, 0.5);
    EXPECT_LT(f, 1.5);
}

TEST(UtilJitter, FixedSourceGivesTheChosenPointAndScalesDurations) {
    struct Case {
        double position, low, high, factor;
    };
    const Case cases[] = {
        {0.0, 0.8, 1.2, 0.8}, {1.0, 0.8, 1.2, 1.2},
        {0.5, 0.5, 1.5, 1.0}, {0.5, 2.0, 2.0, 2.0},  // an empty range gives its lower end
        {0.5, 3.0, 1.0, 3.0},
    };
    for (const Case& c : cases) {
        Jitter fixed = Jitter::fixed(c.position);
        EXPECT_DOUBLE_EQ(fixed.factor(c.low, c.high), c.factor) << c.position << " " << c.low << " " << c.high;
    }
    Jitter half = Jitter::fixed(0.5);
    // The factor is 0.5 + 0.5 * (1.0 - 0.5) = 0.75, and 0.75 of 1000 ms is 750 ms.
    EXPECT_EQ(half.scale(std::chrono::milliseconds(1000), 0.5, 1.0), 750ms);
    EXPECT_EQ(half.scale(std::chrono::seconds(3), 0.0, 1.0), 2s);  // 1.5 s rounds to 2 s
}
