// A one-shot event, also the stop signal of background tasks.
//
// Contract:
// - `set()` may be called from any thread, any number of times; the first call sets the event for
//   good and wakes every waiter (coroutines and blocked threads). Nothing is consumed: every later
//   `wait()` returns at once.
// - `wait()` (a coroutine) parks until the event is set; a wait parked when its task is aborted
//   completes with `Cancelled`. `wait_blocking(limit)` is for plain threads and returns whether the
//   event was set within the limit; never call it on an io_context thread.
// - Copies share one event. It is a `Selector` source that stays ready once set.
// - `StopSignal` is the same type under the name background tasks use: the owner calls
//   `request_stop()`, the task checks `stop_requested()` or selects on it.
#pragma once

#include "proxy_core/async/detail/parking.hpp"
#include "proxy_core/async/detail/signal_state.hpp"
#include "proxy_core/async/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace proxy_core::async {

struct EventSet {};

class Event {
public:
    using select_result = EventSet;
    using WaitResult = detail::SignalWaitResult;

    Event() : state_(std::make_shared<State>()) {}
    // Copies share the signal; a "moved-from" one keeps it too, so no handle is ever empty.
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;

    void set();
    bool is_set() const { return state_->set.load(std::memory_order_acquire); }
    asio::awaitable<WaitResult> wait();
    bool wait_blocking(std::chrono::steady_clock::duration limit);

    void request_stop() { set(); }
    bool stop_requested() const { return is_set(); }

    // Select source interface (see select.hpp).
    std::optional<EventSet> select_poll() {
        if (is_set()) return EventSet{};
        return std::nullopt;
    }
    void select_observe(const std::shared_ptr<detail::Observer>& observer, const asio::any_io_executor&);
    void select_unobserve(const detail::Observer* observer);

private:
    struct State : detail::SignalState {
        std::condition_variable cv;
        std::atomic<bool> set{false};
    };

    std::shared_ptr<State> state_;
};

using StopSignal = Event;

inline void Event::set() {
    detail::Deferred later;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->set.exchange(true, std::memory_order_acq_rel)) return;
        for (auto& parked : state_->waiters) later.complete<WaitResult>(parked->take(), WaitResult{});
        later.destroy(std::move(state_->waiters));
        state_->waiters.clear();
        later.fire(state_->observers);
        state_->observers.clear();
    }
    state_->cv.notify_all();
}

inline asio::awaitable<Event::WaitResult> Event::wait() {
    if (is_set()) co_return WaitResult{};
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(AsyncError::Cancelled);
    co_return co_await detail::wait_for_signal(state_, [](State& s) { return s.set.load(std::memory_order_acquire); });
}

inline bool Event::wait_blocking(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [this] { return state_->set.load(std::memory_order_acquire); });
}

inline void Event::select_observe(const std::shared_ptr<detail::Observer>& observer, const asio::any_io_executor&) {
    detail::observe_signal(*state_, observer, [](State& s) { return s.set.load(std::memory_order_acquire); });
}

inline void Event::select_unobserve(const detail::Observer* observer) { detail::unobserve_signal(*state_, observer); }

}  // namespace proxy_core::async
