// A one-permit wake signal: "something changed, look again".
//
// Contract:
// - `notify()` may be called from any thread, never blocks and never fails. It hands the permit to
//   the longest-waiting `wait()` if there is one; otherwise it stores the permit. At most one permit
//   is stored: several notifies before a wait make one wake-up, never a lost one.
// - `wait()` consumes the stored permit and returns at once, or parks until the next `notify()`.
//   A wait parked when its task is aborted completes with `Cancelled` and consumes nothing.
// - `try_wait()` consumes a stored permit without waiting (true) or returns false.
// - Copies share one signal. It is a `Selector` source; losing a select never consumes the permit.
// - Waking never resumes a coroutine inline; no lock is held across a co_await.
#pragma once

#include "proxy_core/async/detail/parking.hpp"
#include "proxy_core/async/detail/signal_state.hpp"
#include "proxy_core/async/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace proxy_core::async {

struct Notified {};

class WakeSignal {
public:
    using select_result = Notified;
    using WaitResult = detail::SignalWaitResult;

    WakeSignal() : state_(std::make_shared<State>()) {}
    // Copies share the signal; a "moved-from" one keeps it too, so no handle is ever empty.
    WakeSignal(const WakeSignal&) = default;
    WakeSignal& operator=(const WakeSignal&) = default;

    void notify();
    bool try_wait();
    asio::awaitable<WaitResult> wait();

    // Select source interface (see select.hpp).
    std::optional<Notified> select_poll();
    void select_observe(const std::shared_ptr<detail::Observer>& observer, const asio::any_io_executor&);
    void select_unobserve(const detail::Observer* observer);

private:
    struct State : detail::SignalState {
        bool permit = false;
    };

    std::shared_ptr<State> state_;
};

inline void WakeSignal::notify() {
    detail::Deferred later;
    std::lock_guard lock(state_->mutex);
    while (!state_->waiters.empty()) {
        auto parked = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        if (auto completion = parked->take()) {
            later.complete<WaitResult>(std::move(completion), WaitResult{});
            later.destroy(std::move(parked));
            return;
        }
        later.destroy(std::move(parked));
    }
    state_->permit = true;
    later.fire(state_->observers);
}

inline bool WakeSignal::try_wait() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->permit, false);
}

inline asio::awaitable<WakeSignal::WaitResult> WakeSignal::wait() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(AsyncError::Cancelled);
    // A stored permit is consumed here; otherwise the wait parks until a notify hands it one.
    co_return co_await detail::wait_for_signal(state_, [](State& s) { return std::exchange(s.permit, false); });
}

inline std::optional<Notified> WakeSignal::select_poll() {
    if (try_wait()) return Notified{};
    return std::nullopt;
}

inline void WakeSignal::select_observe(const std::shared_ptr<detail::Observer>& observer,
                                       const asio::any_io_executor&) {
    // Only looks: losing the select must leave the permit where it is.
    detail::observe_signal(*state_, observer, [](State& s) { return s.permit; });
}

inline void WakeSignal::select_unobserve(const detail::Observer* observer) {
    detail::unobserve_signal(*state_, observer);
}

}  // namespace proxy_core::async
