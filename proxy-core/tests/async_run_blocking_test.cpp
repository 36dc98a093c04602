#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/async/wake_signal.hpp"
#include "support/async_runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/execution/execute.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <type_traits>
#include <utility>
#include <future>
#include <memory>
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
        EXPECT_EQ(r.error(), AsyncError::Cancelled);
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
    auto task =
        spawn(rt.executor(), [](WakeSignal go, BlockingPool& pool, std::atomic<bool>& ran) -> asio::awaitable<void> {
            (void)co_await go.wait();  // Cancelled by the abort; the task goes on to the call
            (void)co_await run_blocking(pool, [&ran] { ran = true; });
        }(go, pool, ran));
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(task.state(), TaskState::Aborted);
    EXPECT_FALSE(ran.load());
}

// An io_context executor that lingers when a copy of it is let go on a thread of the test's pool:
// it widens the moment between a pool thread's post and the end of whatever of the caller's it
// still holds, so that a copy destroyed there after the post (with a work count that it gives
// back to a context that is gone) is caught by the address sanitizer every time, not by chance.
thread_local bool t_on_test_pool = false;

template <typename Inner>
class Lingering {
public:
    explicit Lingering(Inner inner) : inner_(std::move(inner)) {}
    Lingering(const Lingering&) noexcept = default;
    Lingering(Lingering&& other) noexcept : inner_(std::move(other.inner_)), live_(std::exchange(other.live_, false)) {}
    Lingering& operator=(const Lingering&) noexcept = default;
    Lingering& operator=(Lingering&& other) noexcept {
        inner_ = std::move(other.inner_);
        live_ = std::exchange(other.live_, false);
        return *this;
    }
    ~Lingering() {
        if (live_ && t_on_test_pool) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    template <typename Property>
    auto require(const Property& p) const
        -> Lingering<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return Lingering<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
    }
    template <typename Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <typename F>
    void execute(F&& f) const {
        asio::execution::execute(inner_, std::forward<F>(f));
    }
    friend bool operator==(const Lingering& a, const Lingering& b) noexcept { return a.inner_ == b.inner_; }
    friend bool operator!=(const Lingering& a, const Lingering& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    bool live_ = true;
};

// The caller's context may be destroyed as soon as the awaiting coroutine has finished: once the
// completion is posted, the pool thread must hold nothing of the caller's (no executor, no work
// count) that it would still touch afterwards. Both ways a context ends are run, several times:
// run() returning when its work runs out, and a runtime that stops its workers and is destroyed
// right after its task finished. Tasks run on strands, whose copies touch their context's strand
// service when the last of them goes: so the same again on a strand.
TEST(AsyncRunBlocking, TheCallersContextMayBeDestroyedRightAfterTheAwaitingCoroutineFinished) {
    BlockingPool pool(2);
    auto on_pool = [] {
        t_on_test_pool = true;
        return 1;
    };
    auto caller = [](BlockingPool& pool, decltype(on_pool) f) -> asio::awaitable<int> {
        auto r = co_await run_blocking(pool, f);
        co_return r.value_or(0);
    };
    constexpr int kRounds = 20;
    int done = 0;
    // On the heap, so that a late touch is a use-after-free the sanitizer reports, not a write into
    // the next round's context at the same stack address.
    for (int i = 0; i < kRounds; ++i) {
        auto io = std::make_unique<asio::io_context>();
        auto future = asio::co_spawn(Lingering(io->get_executor()), caller(pool, on_pool), asio::use_future);
        io->run();
        io.reset();
        done += future.get();
    }
    for (int i = 0; i < kRounds; ++i) {
        auto rt = std::make_unique<Runtime>(2);
        auto future = asio::co_spawn(Lingering(rt->io.get_executor()), caller(pool, on_pool), asio::use_future);
        ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
        rt.reset();
        done += future.get();
    }
    for (int i = 0; i < kRounds; ++i) {
        auto rt = std::make_unique<Runtime>(2);
        auto future = asio::co_spawn(Lingering(asio::make_strand(rt->io.get_executor())), caller(pool, on_pool),
                                     asio::use_future);
        ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
        rt.reset();
        done += future.get();
    }
    EXPECT_EQ(done, 3 * kRounds);
}

}  // namespace
