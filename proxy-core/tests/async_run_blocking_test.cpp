#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/async/wake_signal.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace proxy_core::async;

using async_test::eventually;
using async_test::kPatience;
using async_test::Runtime;

TEST(AsyncRunBlocking, RunsOnThePoolAndResumesOnTheCallersThreadWithValueVoidOrException) {
    BlockingPool pool(2);
    struct Seen {
        std::thread::id caller, pool_thread, resumed;
        std::string value;
        bool void_ran = false;
        std::string exception;
    };
    Seen seen = async_test::run([](BlockingPool& pool) -> asio::awaitable<Seen> {
        Seen s;
        s.caller = std::this_thread::get_id();
        auto value = co_await run_blocking(pool, [&s] {
            s.pool_thread = std::this_thread::get_id();
            return std::string("gelesen");
        });
        s.resumed = std::this_thread::get_id();
        s.value = value.value();
        auto done = co_await run_blocking(pool, [&s](const CancelToken& token) { s.void_ran = !token.cancelled(); });
        EXPECT_TRUE(done.has_value());
        try {
            (void)co_await run_blocking(pool, []() -> int { throw std::runtime_error("Datei fehlt"); });
        } catch (const std::runtime_error& e) {
            s.exception = e.what();
        }
        co_return s;
    }(pool));
    EXPECT_NE(seen.pool_thread, seen.caller);
    EXPECT_EQ(seen.resumed, seen.caller);
    EXPECT_EQ(seen.value, "gelesen");
    EXPECT_TRUE(seen.void_ran);
    EXPECT_EQ(seen.exception, "Datei fehlt");
}

// The awaiting task ends at once on abort; the function already running finishes on the pool, sees
// its token cancelled, and its result goes nowhere.
TEST(AsyncRunBlocking, AbortEndsTheAwaitingTaskWhileTheRunningFunctionCompletesOnThePool) {
    Runtime rt;
    BlockingPool pool(1);
    std::promise<void> release;
    struct Flags {
        std::shared_future<void> released;
        std::atomic<bool> started{false}, finished{false}, saw_cancel{false}, resumed{false};
    } flags{release.get_future().share()};
    auto task = spawn(rt.executor(), [](BlockingPool& pool, Flags& f) -> asio::awaitable<void> {
        auto r = co_await run_blocking(pool, [&f](const CancelToken& token) {
            f.started = true;
            f.released.wait();
            f.saw_cancel = token.cancelled();
            f.finished = true;
            return 7;
        });
        f.resumed = true;
        EXPECT_EQ(r.error(), Error::Cancelled);
    }(pool, flags));
    eventually([&] { return flags.started.load(); });
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_FALSE(flags.finished.load());
    EXPECT_TRUE(flags.resumed.load());
    release.set_value();
    eventually([&] { return flags.finished.load(); });
    EXPECT_TRUE(flags.saw_cancel.load());
}

TEST(AsyncRunBlocking, ATaskAbortedBeforeTheCallNeverRunsTheFunction) {
    Runtime rt;
    BlockingPool pool(1);
    WakeSignal go;
    std::atomic<bool> ran{false};
    auto task = spawn(rt.executor(), [](WakeSignal go, BlockingPool& pool, std::atomic<bool>& ran) -> asio::awaitable<void> {
        (void)co_await go.wait();  // Cancelled by the abort; the task goes on to the call
        (void)co_await run_blocking(pool, [&ran] { ran = true; });
    }(go, pool, ran));
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(task.state(), TaskState::Aborted);
    EXPECT_FALSE(ran.load());
}

}  // namespace
