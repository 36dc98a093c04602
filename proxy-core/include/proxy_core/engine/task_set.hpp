// Every task an engine spawns, in one place, so that a stop can end them all: the orderly stop
// sequence ends them one by one, and when it overruns its limit the engine aborts whatever still
// runs and waits for it, so that no link, upload or watcher of an old engine outlives its stop.
//
// Contract: `spawn` starts the task on a strand of the executor and keeps its handle (ended ones
// are pruned on the way); `abort_all` aborts every kept task; `join_all(limit)` waits until every
// kept task has ended or the limit has passed, and answers whether all ended. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proxy_core/async/task.hpp"

namespace proxy_core::engine {

class TaskSet {
public:
    async::TaskHandle<void> spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);
    void abort_all();
    asio::awaitable<bool> join_all(std::chrono::steady_clock::duration limit);
    // How many kept tasks have not ended yet.
    std::size_t running() const;

private:
    std::vector<async::TaskHandle<void>> snapshot() const;

    mutable std::mutex mutex_;
    std::vector<async::TaskHandle<void>> tasks_;
};

using SharedTaskSet = std::shared_ptr<TaskSet>;

}  // namespace proxy_core::engine
