/*
 * Keeps the handles of spawned tasks so that they can be aborted, joined and counted together. One
 * mutex guards the list. Aborting and joining work on a copy, so no lock is held while a join
 * suspends, and a task spawned after the copy was taken is not covered by that call.
 */
#include "proxy_core/engine/task_set.hpp"

#include <algorithm>

namespace proxy_core::engine {

async::TaskHandle<void> TaskSet::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    auto handle = async::spawn(executor, std::move(task));
    std::lock_guard lock(mutex_);
    // Finished handles leave the list only here, at the next spawn.
    std::erase_if(tasks_, [](const async::TaskHandle<void>& t) { return t.finished(); });
    tasks_.push_back(handle);
    return handle;
}

std::vector<async::TaskHandle<void>> TaskSet::snapshot() const {
    std::lock_guard lock(mutex_);
    return tasks_;
}

void TaskSet::abort_all() {
    for (auto& task : snapshot()) task.abort();
}

asio::awaitable<bool> TaskSet::join_all(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool all = true;
    for (auto& task : snapshot()) {
        // All joins share one limit: with 5 s and a first join of 3 s, the second gets 2 s. Once
        // it is used up, the rest are joined with zero, never a negative time.
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        if (!co_await task.join(left)) all = false;
    }
    co_return all;
}

std::size_t TaskSet::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(tasks_.begin(), tasks_.end(), [](const async::TaskHandle<void>& t) { return !t.finished(); }));
}

}  // namespace proxy_core::engine
