#include "proxy_core/async/ticker.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace proxy_core::async;

TEST(Ticker, NextTickLiesOnTheGridAfterNowAndSkipsMissedOnes) {
    using namespace std::chrono;
    const steady_clock::time_point origin{seconds(1000)};
    struct Case {
        milliseconds now;
        milliseconds next;
    } cases[] = {
        {0ms, 30'000ms},          // the tick at creation: the next grid point
        {29'999ms, 30'000ms},
        {30'000ms, 60'000ms},     // exactly on a grid point: the following one
        {3'600'000ms, 3'630'000ms},  // hours late: one tick, then the grid again
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_grid_point(origin, 30s, origin + c.now), origin + c.next) << c.now.count();
    }
    Ticker ticker(30s, steady_clock::now());
    EXPECT_TRUE(ticker.select_poll());   // due at once
    EXPECT_FALSE(ticker.select_poll());  // then not again before the period
}
