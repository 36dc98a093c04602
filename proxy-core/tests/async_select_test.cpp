#include "proxy_core/async/event.hpp"
#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/select.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/async/wake_signal.hpp"
#include "support/async_runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core::async;
using namespace std::chrono_literals;

using namespace async_test;

// Starts a select over the mailbox, `other` and a deadline `after` from now on `clock`; the task gives
// the winner's index (2 for the deadline).
template <typename Other>
TaskHandle<std::size_t> spawn_select_with_deadline(Runtime& rt, Receiver<int>& mailbox, Other& other,
                                                   const proxy_core::util::Clock& clock,
                                                   proxy_core::util::Clock::Duration after) {
    return spawn(rt.executor(),
                 [](Receiver<int>& m, Other& o, const proxy_core::util::Clock& c,
                    proxy_core::util::Clock::Duration d) -> asio::awaitable<std::size_t> {
                     Selector s;
                     Deadline deadline = Deadline::after(c, d);
                     auto result = co_await s.wait(m, o, deadline);
                     co_return result->index();
                 }(mailbox, other, clock, after));
}

// The losing sources keep what they had: a buffered value, a stored permit, a set event.
TEST(AsyncSelect, LosersKeepTheirValuePermitAndEvent) {
    Runtime rt;
    auto [tx, rx] = make_mailbox<int>(4);
    WakeSignal wake;
    StopSignal stop;
    ASSERT_TRUE(tx.try_send(7).has_value());
    wake.notify();
    stop.request_stop();
    Selector selector;
    std::array<int, 3> wins{};
    for (int round = 0; round < 3; ++round) {
        auto r =
            rt.run([](Selector& s, Receiver<int>& m, WakeSignal& w, StopSignal& e) -> asio::awaitable<std::size_t> {
                auto result = co_await s.wait(m, w, e);
                co_return result->index();
            }(selector, rx, wake, stop));
        ++wins.at(r);
    }
    // Rotation: each of the three ready sources won once, and each winner took exactly its own item.
    EXPECT_EQ(wins, (std::array<int, 3>{1, 1, 1}));
    EXPECT_EQ(rx.try_receive().error(), AsyncError::Empty);
    EXPECT_FALSE(wake.try_wait());
    EXPECT_TRUE(stop.is_set());
}

TEST(AsyncSelect, DeadlineWinsWhenNothingElseIsReadyAndStopWinsOverAWait) {
    Runtime rt;
    proxy_core::util::ManualClock clock;
    auto [tx, rx] = make_mailbox<int>(1);
    WakeSignal wake;
    auto timed = spawn_select_with_deadline(rt, rx, wake, clock, 10s);
    ASSERT_TRUE(clock.wait_for_waiters(1, kPatience));
    clock.advance(9s);  // wakes the select, which finds the deadline not yet reached
    clock.advance(999ms);
    EXPECT_FALSE(timed.join_blocking(20ms)) << "the deadline fired early";
    clock.advance(1ms);
    ASSERT_TRUE(timed.join_blocking(kPatience));
    EXPECT_EQ(timed.take_value(), std::optional<std::size_t>(2));

    StopSignal stop;
    auto waiter = spawn_select_with_deadline(rt, rx, stop, clock, 1s);
    ASSERT_TRUE(clock.wait_for_waiters(1, kPatience));
    stop.request_stop();
    ASSERT_TRUE(waiter.join_blocking(kPatience));
    EXPECT_EQ(waiter.take_value(), std::optional<std::size_t>(1));
    EXPECT_TRUE(tx.try_send(1).has_value()) << "the mailbox was not touched";
}

// On the system clock a deadline is a real timer.
TEST(AsyncSelect, DeadlineOnTheSystemClockEndsAfterItsTime) {
    Runtime rt;
    WakeSignal wake;
    const auto began = std::chrono::steady_clock::now();
    auto r = rt.run([](WakeSignal& w) -> asio::awaitable<std::size_t> {
        Selector s;
        Deadline soon = Deadline::after(proxy_core::util::system_clock(), 10ms);
        auto result = co_await s.wait(w, soon);
        co_return result->index();
    }(wake));
    EXPECT_EQ(r, 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 10ms);
}

// One source that is always ready must not starve another that is always ready too.
TEST(AsyncSelect, BusySourceDoesNotStarveOthers) {
    Runtime rt;
    auto [busy_tx, busy_rx] = make_mailbox<int>(1000);
    auto [quiet_tx, quiet_rx] = make_mailbox<int>(1000);
    WakeSignal wake;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(busy_tx.try_send(i).has_value());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(quiet_tx.try_send(i).has_value());
    wake.notify();
    auto wins =
        rt.run([](Receiver<int>& busy, Receiver<int>& quiet, WakeSignal& w) -> asio::awaitable<std::array<int, 3>> {
            Selector s;
            std::array<int, 3> counts{};
            for (int round = 0; round < 300; ++round) {
                auto result = co_await s.wait(busy, quiet, w);
                ++counts.at(result->index());
            }
            co_return counts;
        }(busy_rx, quiet_rx, wake));
    EXPECT_EQ(wins[2], 1);
    EXPECT_EQ(wins[1], 100) << "the quiet mailbox was starved";
    EXPECT_EQ(wins[0], 199);
}

// Stress: producers on plain threads and coroutines feed two mailboxes while wake notifies and short
// deadlines keep firing; a select loop counts every value. Nothing may be dropped or doubled.
TEST(AsyncSelect, NeverDropsAValueUnderConcurrentProducers) {
    Runtime rt(4);
    constexpr int kPerProducer = 3000;
    constexpr int kProducersPerBox = 3;
    constexpr int kTotal = 2 * kProducersPerBox * kPerProducer;
    auto [a_tx, a_rx] = make_mailbox<int>(2);
    auto [b_tx, b_rx] = make_mailbox<int>(5);
    WakeSignal wake;
    std::atomic<bool> done{false};

    auto consumer =
        spawn(rt.executor(), [](Receiver<int> a, Receiver<int> b, WakeSignal w) -> asio::awaitable<std::vector<int>> {
            std::vector<int> seen(kTotal, 0);
            Selector s;
            bool a_open = true;
            bool b_open = true;
            while (a_open || b_open) {
                Deadline tick = Deadline::after(proxy_core::util::system_clock(), 1ms);
                auto count = [&](std::expected<int, AsyncError>& v, bool& open) {
                    if (v) ++seen.at(static_cast<std::size_t>(*v));
                    else open = false;
                };
                if (a_open && b_open) {
                    auto r = co_await s.wait(a, b, w, tick);
                    if (r->index() == 0) count(std::get<0>(*r), a_open);
                    if (r->index() == 1) count(std::get<1>(*r), b_open);
                } else if (a_open) {
                    auto r = co_await s.wait(a, w, tick);
                    if (r->index() == 0) count(std::get<0>(*r), a_open);
                } else {
                    auto r = co_await s.wait(b, w, tick);
                    if (r->index() == 0) count(std::get<0>(*r), b_open);
                }
            }
            co_return seen;
        }(std::move(a_rx), std::move(b_rx), wake));

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!done.load()) {
            wake.notify();
            std::this_thread::yield();
        }
    });
    for (int p = 0; p < kProducersPerBox; ++p) {
        const int base_a = p * kPerProducer;
        const int base_b = (kProducersPerBox + p) * kPerProducer;
        threads.emplace_back([s = a_tx, base_a]() mutable {
            for (int i = 0; i < kPerProducer;) {
                if (s.try_send(base_a + i)) ++i;
                else std::this_thread::yield();
            }
        });
        asio::co_spawn(
            rt.io,
            [](Sender<int> s, int base) -> asio::awaitable<void> {
                for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE((co_await s.send(base + i)).has_value());
            }(b_tx, base_b),
            asio::detached);
    }
    a_tx.reset();
    b_tx.reset();
    for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
    ASSERT_TRUE(consumer.join_blocking(kPatience));
    done = true;
    threads[0].join();
    auto seen = consumer.take_value();
    ASSERT_TRUE(seen.has_value());
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ((*seen)[static_cast<std::size_t>(i)], 1) << "value " << i;
}

// Aborting a task parked in a select takes nothing: a value sent afterwards is still there.
TEST(AsyncSelect, AbortedSelectIsCancelledAndTakesNothing) {
    Runtime rt;
    auto [tx, rx] = make_mailbox<int>(2);
    WakeSignal wake;
    std::atomic<bool> parked{false};
    auto task =
        spawn(rt.executor(), [](Receiver<int>& m, WakeSignal& w, std::atomic<bool>& flag) -> asio::awaitable<int> {
            Selector s;
            flag = true;
            auto r = co_await s.wait(m, w);
            co_return r ? 100 : static_cast<int>(r.error());
        }(rx, wake, parked));
    eventually([&] { return parked.load(); });
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(task.take_value(), std::optional<int>(static_cast<int>(AsyncError::Cancelled)));
    ASSERT_TRUE(tx.try_send(5).has_value());
    wake.notify();
    EXPECT_EQ(*rx.try_receive(), 5);
    EXPECT_TRUE(wake.try_wait());
}

// A source may turn ready on another thread while a select is still registering with the rest;
// on a plain multi-threaded executor (no strand) the coroutine can then resume at once elsewhere
// and end, taking its sources (here a Deadline in its frame) with it. Run many such rounds.
TEST(AsyncSelect, SourceFiringDuringRegistrationOnAPlainExecutor) {
    Runtime rt(4);
    WakeSignal wake;
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done.load()) wake.notify();
    });
    auto wins = rt.run([](WakeSignal& w) -> asio::awaitable<int> {
        int notified = 0;
        for (int round = 0; round < 3000; ++round) {
            notified += co_await [](WakeSignal& w2) -> asio::awaitable<int> {
                Selector s;
                Deadline later = Deadline::after(proxy_core::util::system_clock(), kPatience);
                Deadline soon = Deadline::after(proxy_core::util::system_clock(), std::chrono::microseconds(50));
                auto r = co_await s.wait(later, w2, soon);
                co_return r && r->index() == 1 ? 1 : 0;
            }(w);
        }
        co_return notified;
    }(wake));
    done = true;
    notifier.join();
    EXPECT_GT(wins, 0);
}

}  // namespace
