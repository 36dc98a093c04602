/*
 * Checks the conversion of system clock times to whole Unix seconds, with times before the epoch
 * held at 0.
 */
#include "proxy_core/util/unix_time.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono;
using proxy_core::util::unix_now;
using proxy_core::util::unix_seconds;

TEST(UnixTime, WholeSecondsSinceTheEpochAndZeroBeforeIt) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_seconds(epoch), 0);
    // Part seconds are dropped, not rounded: 1.999 s gives 1.
    EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1);
    EXPECT_EQ(unix_seconds(epoch + seconds(1'700'000'000)), 1'700'000'000);
    // A plain conversion would give -1 here, so this case proves the floor at 0.
    EXPECT_EQ(unix_seconds(epoch - seconds(1)), 0);
    EXPECT_EQ(unix_seconds(epoch - milliseconds(1)), 0);
}

TEST(UnixTime, NowIsTheSystemClock) {
    const auto before = unix_seconds(system_clock::now());
    const auto now = unix_now();
    EXPECT_GE(now, before);
    EXPECT_GT(now, 1'600'000'000);
    EXPECT_EQ(proxy_core::util::system_unix_clock()() >= now, true);
}
