// Internal machinery of the two signals that carry no value (`Event`, `WakeSignal`): the coroutines
// parked in `wait()`, the selects observing the signal, and how a wait parks, how an aborted one is
// taken out again and how a select is registered. Each signal adds its own condition (set for good,
// one stored permit) and decides whom a change wakes. Not for use outside proxy_core::async.
#pragma once

#include "proxy_core/async/detail/parking.hpp"
#include "proxy_core/async/error.hpp"

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace proxy_core::async::detail {

using SignalWaitResult = std::expected<void, AsyncError>;

// Everything here is guarded by `mutex`; a signal's own condition lives beside it, under the same lock.
struct SignalState {
    std::mutex mutex;
    // In the order they parked.
    std::deque<std::shared_ptr<Parked<SignalWaitResult>>> waiters;
    std::vector<std::shared_ptr<Observer>> observers;

    // Completes the parked wait `raw` with `Cancelled`; nothing when it was woken already.
    void cancel(const Parked<SignalWaitResult>* raw) {
        Deferred later;
        std::lock_guard lock(mutex);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->get() != raw) continue;
            later.complete<SignalWaitResult>((*it)->take(), std::unexpected(AsyncError::Cancelled));
            later.destroy(std::move(*it));
            waiters.erase(it);
            return;
        }
    }
};

// Awaits the signal `state`: done at once when `ready(*state)` (asked under the lock, and free to
// consume what it finds) says so, else parked until the signal wakes it. An abort of the awaiting
// task takes the wait out again with `Cancelled`; the state is held only weakly for that.
template <typename State, typename Ready>
auto wait_for_signal(std::shared_ptr<State> state, Ready ready) {
    return initiate<SignalWaitResult>([state = std::move(state), ready = std::move(ready)](auto handler) {
        Deferred later;
        std::lock_guard lock(state->mutex);
        if (ready(*state)) {
            later.complete<SignalWaitResult>(park<SignalWaitResult>(std::move(handler))->take(), SignalWaitResult{});
            return;
        }
        state->waiters.push_back(park_cancellable<SignalWaitResult>(
            std::move(handler), [weak = std::weak_ptr<State>(state)](const Parked<SignalWaitResult>* raw) {
                if (auto s = weak.lock()) s->cancel(raw);
            }));
    });
}

// Registers a select on `state`, firing it at once when `ready(state)` (asked under the lock; it must
// not consume anything) says the signal would win now.
template <typename State, typename Ready>
void observe_signal(State& state, const std::shared_ptr<Observer>& observer, Ready ready) {
    Deferred later;
    std::lock_guard lock(state.mutex);
    if (ready(state)) {
        later.fire({observer});
        return;
    }
    state.observers.push_back(observer);
}

inline void unobserve_signal(SignalState& state, const Observer* observer) {
    std::lock_guard lock(state.mutex);
    erase_observer(state.observers, observer);
}

}  // namespace proxy_core::async::detail
