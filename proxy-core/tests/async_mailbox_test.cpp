/*
 * Pins down how the async mailbox treats order, capacity, refusal, closing, cancellation and the
 * teardown of parked coroutines. The tests mix try_send and try_receive, called straight from
 * plain threads, with send and receive, which run as coroutines on an asio context and park while
 * the mailbox is full or empty. A test brings a mailbox to a known fill level, acts on one end and
 * looks at the other. Futures and tasks are waited for with kPatience as the limit, so a coroutine
 * that is never woken ends in a failed assertion.
 */
#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/task.hpp"
#include "support/async_runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core::async;
using namespace std::chrono_literals;

using namespace async_test;

TEST(AsyncMailbox, DrainsEveryBufferedValueBeforeReportingClosed) {
    Runtime rt;
    // Case 1: closed explicitly by a sender; case 2: every sender dropped; case 3: closed by receiver.
    for (int mode = 0; mode < 3; ++mode) {
        auto [tx, rx] = make_mailbox<int>(8);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
        if (mode == 0) tx.close();
        if (mode == 1) tx.reset();
        if (mode == 2) rx.close();
        // Closing refuses new values at once although five are still buffered; 99 must not turn up
        // in the drained list below.
        EXPECT_EQ(tx.try_send(99).error(), AsyncError::Closed);
        auto got = rt.run([](Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
            std::vector<int> out;
            for (;;) {
                auto v = co_await r.receive();
                if (!v) {
                    EXPECT_EQ(v.error(), AsyncError::Closed);
                    break;
                }
                out.push_back(*v);
            }
            co_return out;
        }(rx));
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4})) << "mode " << mode;
        EXPECT_EQ(rx.try_receive().error(), AsyncError::Closed);
    }
}

// std::move is only a cast here: the mailbox may take the pointer out of the argument only once it
// has accepted the value. So `second` must survive both kinds of refusal, Full and Closed, and a
// caller can offer the same object again.
TEST(AsyncMailbox, TrySendLeavesTheValueWithTheCallerWhenRefused) {
    auto [tx, rx] = make_mailbox<std::unique_ptr<int>>(1);
    auto first = std::make_unique<int>(1);
    ASSERT_TRUE(tx.try_send(std::move(first)).has_value());
    auto second = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(std::move(second)).error(), AsyncError::Full);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(**rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive().error(), AsyncError::Empty);
    rx.reset();
    EXPECT_EQ(tx.try_send(std::move(second)).error(), AsyncError::Closed);
    ASSERT_NE(second, nullptr);
}

TEST(AsyncMailbox, ZeroCapacityIsTakenAsOne) {
    auto [tx, rx] = make_mailbox<int>(0);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_EQ(tx.try_send(2).error(), AsyncError::Full);
}

// A sender parked on a full mailbox must be woken with an error when the receiver goes away or the
// mailbox is closed, never left hanging.
TEST(AsyncMailbox, ParkedSendersAreWokenWhenTheReceiverGoesOrTheMailboxCloses) {
    for (int mode = 0; mode < 3; ++mode) {
        Runtime rt;
        auto [tx, rx] = make_mailbox<int>(1);
        // Fills the only slot, so that each of the three sends below has to park.
        ASSERT_TRUE(tx.try_send(0).has_value());
        constexpr int kParked = 3;
        std::vector<std::future<std::expected<void, AsyncError>>> results;
        for (int i = 0; i < kParked; ++i) {
            // The lambda captures nothing and gets the sender as a parameter: parameters are kept
            // in the coroutine's frame, while captures would go with the temporary lambda before
            // the coroutine runs.
            results.push_back(asio::co_spawn(
                rt.io,
                [](Sender<int> s, int v) -> asio::awaitable<std::expected<void, AsyncError>> {
                    co_return co_await s.send(v);
                }(tx, i + 1),
                asio::use_future));
        }
        // The senders are parked (the mailbox stays full) until we act.
        std::this_thread::sleep_for(20ms);
        for (auto& r : results) EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);
        if (mode == 0) rx.reset();          // the receiver goes away
        if (mode == 1) tx.close();          // a sender closes
        if (mode == 2) rx.close();          // the receiver closes
        for (auto& r : results) {
            ASSERT_EQ(r.wait_for(kPatience), std::future_status::ready) << "mode " << mode;
            EXPECT_EQ(r.get().error(), AsyncError::Closed) << "mode " << mode;
        }
        // Without a receiver (mode 0) there is nothing left to drain. In the other modes Closed
        // straight after the 0 also shows that none of the parked values 1 to 3 slipped into the
        // freed slot.
        if (mode != 0) {
            EXPECT_EQ(*rx.try_receive(), 0) << "the buffered value is still drained";
            EXPECT_EQ(rx.try_receive().error(), AsyncError::Closed);
        }
    }
}

TEST(AsyncMailbox, ParkedSenderIsServedWhenRoomFrees) {
    Runtime rt;
    auto [tx, rx] = make_mailbox<std::string>(1);
    ASSERT_TRUE(tx.try_send(std::string("a")).has_value());
    auto parked = asio::co_spawn(
        rt.io,
        [](Sender<std::string> s) -> asio::awaitable<std::expected<void, AsyncError>> {
            co_return co_await s.send("b");
        }(tx),
        asio::use_future);
    eventually([&] { return parked.wait_for(0s) == std::future_status::timeout; });
    // The future is also unready before the coroutine has started, so the check above does not
    // prove that it parked; this pause gives the send time to reach the full mailbox.
    std::this_thread::sleep_for(10ms);
    // Taking "a" through the non-coroutine call must itself wake the parked sender; nothing else
    // happens that could.
    EXPECT_EQ(*rx.try_receive(), "a");
    ASSERT_EQ(parked.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(parked.get().has_value());
    EXPECT_EQ(*rx.try_receive(), "b");
}

// Many producers on several threads (coroutines on the io_context and plain threads using only
// try_send), a tiny buffer, one consumer: every value arrives exactly once.
TEST(AsyncMailbox, NoValueLostOrDuplicatedUnderManyProducers) {
    Runtime rt(4);
    constexpr int kCoroutineProducers = 8;
    constexpr int kThreadProducers = 4;
    constexpr int kPerProducer = 2000;
    constexpr int kTotal = (kCoroutineProducers + kThreadProducers) * kPerProducer;
    // Three slots for twelve producers keep the mailbox full much of the time, so parking, waking
    // and Full refusals are all exercised.
    auto [tx, rx] = make_mailbox<int>(3);

    auto consumer = asio::co_spawn(
        rt.io,
        [](Receiver<int> r) -> asio::awaitable<std::vector<int>> {
            // One counter per value, 0 to 23999; `at` throws on a value outside that range instead
            // of writing past the end.
            std::vector<int> seen(kTotal, 0);
            for (;;) {
                auto v = co_await r.receive();
                if (!v) break;
                ++seen.at(static_cast<std::size_t>(*v));
            }
            co_return seen;
        }(std::move(rx)),
        asio::use_future);

    for (int p = 0; p < kCoroutineProducers; ++p) {
        asio::co_spawn(
            rt.io,
            [](Sender<int> s, int base) -> asio::awaitable<void> {
                for (int i = 0; i < kPerProducer; ++i) {
                    auto r = co_await s.send(base + i);
                    EXPECT_TRUE(r.has_value());
                }
            }(tx, p * kPerProducer),
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < kThreadProducers; ++p) {
        threads.emplace_back([s = tx, base = (kCoroutineProducers + p) * kPerProducer]() mutable {
            // `i` moves on only after a successful send, so a value refused as Full is offered
            // again.
            for (int i = 0; i < kPerProducer;) {
                auto r = s.try_send(base + i);
                if (r) {
                    ++i;
                } else {
                    ASSERT_EQ(r.error(), AsyncError::Full);
                    std::this_thread::yield();
                }
            }
        });
    }
    // The consumer stops only when every sender is gone, so the test must give up its own or the
    // wait below would run out. The producers already hold their copies, made when they were set
    // up, and the last one to finish closes the mailbox.
    tx.reset();
    for (auto& t : threads) t.join();
    ASSERT_EQ(consumer.wait_for(kPatience), std::future_status::ready);
    auto seen = consumer.get();
    // A count of 0 is a lost value, 2 a duplicated one.
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << "value " << i;
}

// An aborted receive or send gives up cleanly: the receive consumes nothing, the cancelled send's
// value is not delivered, and the mailbox goes on working.
TEST(AsyncMailbox, AbortedReceiveAndSendLoseNothingElse) {
    Runtime rt;
    auto [tx, rx] = make_mailbox<int>(1);
    // Shared, so that the receiver outlives the aborted coroutine and can be read from afterwards.
    auto rx_shared = std::make_shared<Receiver<int>>(std::move(rx));

    // The task sets `parked` and parks without leaving its strand in between, and the abort is
    // delivered on that strand: so the abort finds the receive parked.
    std::atomic<int> receive_error{-1};
    std::atomic<bool> parked{false};
    auto receiver = spawn(
        rt.executor(),
        [](std::shared_ptr<Receiver<int>> r, std::atomic<int>& err, std::atomic<bool>& flag) -> asio::awaitable<void> {
            flag = true;
            auto v = co_await r->receive();
            err = v ? 100 : static_cast<int>(v.error());
        }(rx_shared, receive_error, parked));
    eventually([&] { return parked.load(); });
    receiver.abort();
    ASSERT_TRUE(receiver.join_blocking(kPatience));
    EXPECT_EQ(receive_error.load(), static_cast<int>(AsyncError::Cancelled));

    // Fills the single slot, so the send of 2 below cannot complete and is parked when the abort
    // comes.
    ASSERT_TRUE(tx.try_send(1).has_value());
    std::atomic<int> send_error{-1};
    parked = false;
    auto sender = spawn(rt.executor(),
                        [](Sender<int> s, std::atomic<int>& err, std::atomic<bool>& flag) -> asio::awaitable<void> {
                            flag = true;
                            auto r = co_await s.send(2);
                            err = r ? 100 : static_cast<int>(r.error());
                        }(tx, send_error, parked));
    eventually([&] { return parked.load(); });
    sender.abort();
    ASSERT_TRUE(sender.join_blocking(kPatience));
    EXPECT_EQ(send_error.load(), static_cast<int>(AsyncError::Cancelled));

    EXPECT_EQ(*rx_shared->try_receive(), 1);
    // Taking the 1 made room, which is when a cancelled send still in the queue would put its 2
    // in.
    EXPECT_EQ(rx_shared->try_receive().error(), AsyncError::Empty) << "the cancelled send's value was delivered";
    ASSERT_TRUE(tx.try_send(3).has_value());
    EXPECT_EQ(*rx_shared->try_receive(), 3);
}

// Destroying the io_context while coroutines are parked in a mailbox destroys their frames (the
// sanitizer build would report the leak otherwise) and leaves the mailbox usable.
TEST(AsyncMailbox, ContextShutdownWithParkedCoroutinesFreesThem) {
    auto [tx, rx] = make_mailbox<std::string>(1);
    auto rx_shared = std::make_shared<Receiver<std::string>>(std::move(rx));
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [](std::shared_ptr<Receiver<std::string>> r) -> asio::awaitable<void> {
                (void)co_await r->receive();
            }(rx_shared),
            asio::detached);
        // Runs the coroutine on this thread until it parks, then returns with it still waiting;
        // the end of the block destroys the context and the frame with it.
        io.run_for(20ms);
    }
    auto [tx2, rx2] = make_mailbox<std::string>(1);
    ASSERT_TRUE(tx2.try_send(std::string("full")).has_value());
    {
        asio::io_context io;
        asio::co_spawn(
            io, [](Sender<std::string> s) -> asio::awaitable<void> { (void)co_await s.send("parked"); }(tx2),
            asio::detached);
        io.run_for(20ms);
    }
    // The value must go into the buffer and not to the receive whose frame is gone.
    ASSERT_TRUE(tx.try_send(std::string("after")).has_value());
    EXPECT_EQ(*rx_shared->try_receive(), "after");
    // Likewise, taking "full" frees a slot and must not try to resume the destroyed sender.
    EXPECT_EQ(*rx2.try_receive(), "full");
}

}  // namespace
