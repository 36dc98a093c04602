#include "proxy_core/util/clock.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using proxy_core::util::Clock;
using proxy_core::util::ManualClock;

namespace {
constexpr std::chrono::milliseconds kGenerous = 10s;
const Clock::WallTime kMarch1 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h + 15min + 2s + 250us;
}  // namespace

TEST(UtilClock, SystemClockReadsTheSystemTime) {
    const Clock& clock = proxy_core::util::system_clock();
    const auto before = std::chrono::system_clock::now();
    const auto micros = clock.unix_micros();
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(micros, std::chrono::floor<std::chrono::microseconds>(before.time_since_epoch()).count());
    EXPECT_LE(micros, std::chrono::floor<std::chrono::microseconds>(after.time_since_epoch()).count());
    const auto now = clock.monotonic();
    EXPECT_EQ(clock.real_wait(now - 1s), Clock::Duration::zero());
    EXPECT_GT(clock.real_wait(now + 1h), 59min);
}

TEST(UtilClock, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(kMarch1);
    const auto start = clock.monotonic();
    EXPECT_EQ(clock.wall(), kMarch1);
    EXPECT_EQ(clock.unix_seconds(), 1772352902);
    EXPECT_EQ(clock.unix_micros(), 1772352902000250);

    clock.advance(90s);
    EXPECT_EQ(clock.monotonic() - start, 90s);
    EXPECT_EQ(clock.wall(), kMarch1 + 90s);

    // The wall time may jump back, as a system clock set by hand may; the monotonic time stays.
    clock.set_wall(kMarch1 - 24h);
    EXPECT_EQ(clock.wall(), kMarch1 - 24h);
    EXPECT_EQ(clock.monotonic() - start, 90s);

    const Clock::WallTime before_1970 = Clock::WallTime{} - 1500ms;
    clock.set_wall(before_1970);
    EXPECT_EQ(clock.unix_seconds(), -2);
    EXPECT_EQ(clock.unix_micros(), -1'500'000);
}

TEST(UtilClock, AdvanceWakesSubscribersUntilTheSubscriptionEnds) {
    ManualClock clock;
    std::atomic<int> wakes{0};
    {
        auto subscription = clock.on_change([&] { ++wakes; });
        clock.advance(1s);
        clock.set_wall(kMarch1);
        EXPECT_EQ(wakes.load(), 2);
        // Moving a subscription hands it on; it still ends once.
        auto moved = std::move(subscription);
        clock.advance(1s);
        EXPECT_EQ(wakes.load(), 3);
    }
    clock.advance(1s);
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_TRUE(clock.wait_for_waiters(0, 0ms));
    EXPECT_FALSE(clock.wait_for_waiters(1, 0ms));
}

// The documented way to wait with a clock: a 30-second time-out in Asio ends as soon as the test
// moves the manual clock past it, and not before.
TEST(UtilClock, AsioWaitOnTheManualClockEndsWhenTheTimeIsAdvanced) {
    ManualClock clock;
    asio::io_context io;
    std::atomic<bool> done{false};
    const auto deadline = clock.monotonic() + 30s;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
            while (true) {
                auto wake =
                    clock.on_change([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
                if (clock.monotonic() >= deadline) break;
                timer->expires_after(clock.real_wait(deadline));
                co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            done = true;
        },
        asio::detached);
    std::thread runner([&] { io.run(); });

    ASSERT_TRUE(clock.wait_for_waiters(1, kGenerous));
    clock.advance(29s);
    // Short of the deadline the waiter, woken, waits on (a year of real time, were it not woken).
    ASSERT_TRUE(clock.wait_for_waiters(1, kGenerous));
    EXPECT_FALSE(done.load());
    clock.advance(1s);
    runner.join();
    EXPECT_TRUE(done.load());
}
