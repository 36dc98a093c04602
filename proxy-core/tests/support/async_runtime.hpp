// Where the asynchronous suites run their coroutines: a runtime of one io_context driven by a few
// worker threads, as in the program, with a blocking `run` for the test thread; a plain `run` on a
// context of the calling thread for code that needs no workers; and a bounded wait for conditions
// that other threads bring about; and a task parked on a wait and aborted there. The
// runtime's waits are bounded so that a fault fails the test instead of hanging the suite.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "proxy_core/async/task.hpp"

namespace async_test {

// Generous: only a hang should ever reach it.
inline constexpr auto kPatience = std::chrono::seconds(60);

// One io_context run by a few worker threads, as in the program.
class Runtime {
public:
    explicit Runtime(int threads = 4) : guard_(io.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io.get_executor(); }

    // Runs `task` on the workers and gives its value; a task that never ends aborts the suite.
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        if (future.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish";
            std::abort();
        }
        return future.get();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Runs `task` to its end on an io_context of its own in the calling thread: for code under test that
// needs no workers.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

// Waits (in a plain thread) until `pred` holds; fails the test instead of hanging.
template <typename Pred>
void eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "condition never became true";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Starts a task that parks on `source.wait()` (an event, a wake signal: a copy that shares its state)
// and aborts it once it is parked. The task gives 1 when its wait succeeds, and the wait's error as a
// number otherwise.
template <typename Source>
proxy_core::async::TaskHandle<int> abort_parked_waiter(const asio::any_io_executor& executor, Source source) {
    auto parked = std::make_shared<std::atomic<bool>>(false);
    auto task = proxy_core::async::spawn(executor,
                                         [](Source s, std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<int> {
                                             *flag = true;
                                             auto r = co_await s.wait();
                                             co_return r ? 1 : static_cast<int>(r.error());
                                         }(source, parked));
    eventually([&] { return parked->load(); });
    task.abort();
    return task;
}

}  // namespace async_test
