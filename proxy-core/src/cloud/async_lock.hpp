// An asynchronous lock: one holder at a time, waiters park without blocking their thread and are
// let in in the order they came. Built on the wake signal's one permit: the permit is the lock.
// A wait that is aborted takes nothing; a holder releases by dropping its guard, also when its task
// is aborted at a later await.
#pragma once

#include <expected>
#include <utility>

#include <asio/awaitable.hpp>

#include "proxy_core/async/error.hpp"
#include "proxy_core/async/wake_signal.hpp"

namespace proxy_core::cloud {

class AsyncLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (lock_ != nullptr) lock_->permit_.notify();
        }

    private:
        friend class AsyncLock;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        AsyncLock* lock_;
    };

    AsyncLock() { permit_.notify(); }
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    asio::awaitable<std::expected<Guard, async::AsyncError>> lock() {
        auto taken = co_await permit_.wait();
        if (!taken) co_return std::unexpected(taken.error());
        co_return Guard(this);
    }

private:
    async::WakeSignal permit_;
};

}  // namespace proxy_core::cloud
