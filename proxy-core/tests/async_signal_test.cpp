#include "proxy_core/async/event.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/async/wake_signal.hpp"
#include "support/async_runtime.hpp"

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core::async;
using namespace std::chrono_literals;

using namespace async_test;

TEST(AsyncWakeSignal, StoresAtMostOnePermit) {
    Runtime rt;
    WakeSignal wake;
    EXPECT_FALSE(wake.try_wait());
    wake.notify();
    wake.notify();
    wake.notify();
    // A stored permit makes wait return at once; the three notifies were one permit.
    auto r = rt.run(
        [](WakeSignal w) -> asio::awaitable<std::expected<void, AsyncError>> { co_return co_await w.wait(); }(wake));
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(wake.try_wait());
}

TEST(AsyncWakeSignal, NotifyWakesAParkedWaiterWithoutStoringAPermit) {
    Runtime rt;
    WakeSignal wake;
    std::atomic<bool> parked{false};
    auto waiter = spawn(rt.executor(), [](WakeSignal w, std::atomic<bool>& flag) -> asio::awaitable<bool> {
        flag = true;
        co_return (co_await w.wait()).has_value();
    }(wake, parked));
    eventually([&] { return parked.load(); });
    std::this_thread::sleep_for(5ms);
    wake.notify();
    ASSERT_TRUE(waiter.join_blocking(kPatience));
    EXPECT_EQ(waiter.take_value(), std::optional<bool>(true));
    // Either the waiter got the permit directly, or (had it not parked yet) it consumed the stored one.
    EXPECT_FALSE(wake.try_wait());
}

// Notifiers on plain threads race a waiter that goes on waiting until it has seen every change. A
// lost wake-up would leave the waiter parked for ever with changes it never saw, so the property is
// that every wait the waiter begins ends. The waiter begins at least one wait, whatever the
// interleaving: notifies that all come before it first runs leave one stored permit, which that wait
// consumes at once (not waiting at all is correct, not a lost wake-up); notifies that come later wake
// it. So it counts between one and as many wake-ups as there were notifies.
TEST(AsyncWakeSignal, NoWakeUpLostUnderConcurrentNotifiers) {
    Runtime rt(4);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    WakeSignal wake;
    std::atomic<int> produced{0};
    auto waiter = spawn(rt.executor(), [](WakeSignal w, std::atomic<int>& count) -> asio::awaitable<int> {
        int wakeups = 0;
        do {
            auto r = co_await w.wait();
            if (!r) co_return -1;
            ++wakeups;
        } while (count.load() < kThreads * kPerThread);
        co_return wakeups;
    }(wake, produced));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                produced.fetch_add(1);
                wake.notify();
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(waiter.join_blocking(kPatience)) << "a wake-up was lost";
    auto wakeups = waiter.take_value();
    ASSERT_TRUE(wakeups.has_value());
    EXPECT_GE(*wakeups, 1);
    EXPECT_LE(*wakeups, kThreads * kPerThread);
}

TEST(AsyncEvent, SetWakesEveryWaiterAndStaysSet) {
    Runtime rt;
    StopSignal stop;
    EXPECT_FALSE(stop.stop_requested());
    std::vector<TaskHandle<bool>> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.push_back(spawn(
            rt.executor(), [](Event e) -> asio::awaitable<bool> { co_return (co_await e.wait()).has_value(); }(stop)));
    }
    std::thread blocked([&] { EXPECT_TRUE(stop.wait_blocking(kPatience)); });
    EXPECT_FALSE(stop.wait_blocking(1ms));
    stop.request_stop();
    stop.request_stop();
    blocked.join();
    for (auto& w : waiters) {
        ASSERT_TRUE(w.join_blocking(kPatience));
        EXPECT_EQ(w.take_value(), std::optional<bool>(true));
    }
    EXPECT_TRUE(stop.is_set());
    auto again = rt.run([](Event e) -> asio::awaitable<bool> { co_return (co_await e.wait()).has_value(); }(stop));
    EXPECT_TRUE(again);
}

TEST(AsyncEvent, AbortedWaitIsCancelled) {
    Runtime rt;
    Event event;
    auto waiter = abort_parked_waiter(rt.executor(), event);
    ASSERT_TRUE(waiter.join_blocking(kPatience));
    EXPECT_EQ(waiter.take_value(), std::optional<int>(static_cast<int>(AsyncError::Cancelled)));
}

}  // namespace
