#include "proxy_core/async/task.hpp"
#include "proxy_core/async/wake_signal.hpp"
#include "support/async_runtime.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core::async;
using namespace std::chrono_literals;

using namespace async_test;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncTask, CompletedTaskGivesItsValueOnce) {
    Runtime rt;
    auto task = spawn(rt.executor(), []() -> asio::awaitable<std::string> {
        co_await sleep_for(1ms);
        co_return "fertig";
    }());
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(task.state(), TaskState::Completed);
    EXPECT_EQ(task.take_value(), std::optional<std::string>("fertig"));
    EXPECT_EQ(task.take_value(), std::nullopt);
}

TEST(AsyncTask, EscapedExceptionIsFailedWithItsText) {
    Runtime rt;
    auto task = spawn(rt.executor(), []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("kaputt");
    }());
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(task.state(), TaskState::Failed);
    EXPECT_EQ(task.error_text(), "kaputt");
}

// Abort reaches the task wherever it waits: in an Asio timer, parked in a primitive, or between
// awaits (then at its next await of an awaitable).
TEST(AsyncTask, AbortThenJoinEndsTasksWhereverTheyWait) {
    Runtime rt;
    WakeSignal never;
    std::atomic<bool> spinning{false};
    std::vector<TaskHandle<void>> tasks;
    tasks.push_back(spawn(rt.executor(), []() -> asio::awaitable<void> {
        for (;;) co_await sleep_for(5ms);
    }()));
    tasks.push_back(spawn(rt.executor(), [](WakeSignal w) -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await w.wait();
            if (!r) throw std::system_error(asio::error::operation_aborted);
        }
    }(never)));
    tasks.push_back(spawn(rt.executor(), [](std::atomic<bool>& flag) -> asio::awaitable<void> {
        // Busy between awaits: the abort lands while it is not suspended in any operation.
        for (;;) {
            flag = true;
            std::this_thread::sleep_for(1ms);
            co_await sleep_for(0ms);
        }
    }(spinning)));
    std::this_thread::sleep_for(20ms);
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) {
        ASSERT_TRUE(t.join_blocking(kPatience));
        EXPECT_EQ(t.state(), TaskState::Aborted);
    }
}

// An abort that comes before the task's first step means that step never runs: not even the code
// before its first await.
TEST(AsyncTask, AbortBeforeTheTaskFirstRuns) {
    Runtime rt(1);
    std::atomic<bool> started{false};
    // Hold the single worker so the task cannot start before the abort.
    std::promise<void> release;
    asio::post(rt.io, [f = release.get_future().share()] { f.wait(); });
    auto task = spawn(rt.executor(), [](std::atomic<bool>& began) -> asio::awaitable<void> {
        began = true;
        co_await sleep_for(1ms);
    }(started));
    task.abort();
    release.set_value();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(task.state(), TaskState::Aborted);
    EXPECT_FALSE(started.load());
}

// Join with a time limit on a task that never ends returns false (and leaves the task running);
// after an abort the same join succeeds.
TEST(AsyncTask, JoinWithTimeLimitOnATaskThatNeverEnds) {
    Runtime rt;
    WakeSignal never;
    auto endless = spawn(rt.executor(), [](WakeSignal w) -> asio::awaitable<void> {
        for (;;) (void)co_await w.wait();
    }(never));
    EXPECT_FALSE(endless.join_blocking(30ms));
    EXPECT_EQ(endless.state(), TaskState::Running);

    // The same from a coroutine: join(limit) in another task.
    auto joined = rt.run([](TaskHandle<void> t) -> asio::awaitable<bool> { co_return co_await t.join(30ms); }(endless));
    EXPECT_FALSE(joined);

    // The limit measured on a manual clock ends when the clock passes it, with no real wait.
    proxy_core::util::ManualClock clock;
    auto manual =
        spawn(rt.executor(), [](TaskHandle<void> t, const proxy_core::util::Clock& c) -> asio::awaitable<bool> {
            co_return co_await t.join(std::chrono::hours(1), c);
        }(endless, clock));
    ASSERT_TRUE(clock.wait_for_waiters(1, kPatience));
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(manual.join_blocking(kPatience));
    EXPECT_EQ(manual.take_value(), std::optional<bool>(false));

    endless.abort();
    auto joined_after_abort =
        rt.run([](TaskHandle<void> t) -> asio::awaitable<bool> { co_return co_await t.join(kPatience); }(endless));
    EXPECT_TRUE(joined_after_abort);
    EXPECT_EQ(endless.state(), TaskState::Aborted);
}

TEST(AsyncTask, TaskThatCatchesTheAbortAndReturnsIsCompleted) {
    Runtime rt;
    WakeSignal never;
    auto task = abort_parked_waiter(rt.executor(), never);
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(task.state(), TaskState::Completed);
    EXPECT_EQ(task.take_value(), std::optional<int>(static_cast<int>(AsyncError::Cancelled)));
}

// A task still suspended when its io_context is destroyed is freed with it.
TEST(AsyncTask, ContextShutdownFreesASuspendedTask) {
    WakeSignal never;
    TaskHandle<void> task;
    {
        asio::io_context io;
        task = spawn(io.get_executor(), [](WakeSignal w) -> asio::awaitable<void> {
            for (;;) (void)co_await w.wait();
        }(never));
        io.run_for(10ms);
    }
    EXPECT_EQ(task.state(), TaskState::Running);
    EXPECT_FALSE(task.join_blocking(1ms));
    never.notify();  // nothing parked any more: just stores the permit
    EXPECT_TRUE(never.try_wait());
}

}  // namespace
