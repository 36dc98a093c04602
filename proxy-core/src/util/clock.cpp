/*
 * Gives the time either from the system or from a clock driven by hand. ManualClock keeps both
 * times and the registered callbacks in one shared State; advance() and set_wall() change it under
 * its mutex, then wake_all() runs the callbacks. A ClockSubscription owns the removal of its
 * callback and performs it when destroyed or overwritten.
 */
#include "proxy_core/util/clock.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace proxy_core::util {

// Ends the subscription held so far before taking over the other one. The exchange leaves the
// source empty, so its destructor cancels nothing.
ClockSubscription& ClockSubscription::operator=(ClockSubscription&& other) noexcept {
    if (this != &other) {
        if (cancel_) cancel_();
        cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
}

ClockSubscription::~ClockSubscription() {
    if (cancel_) cancel_();
}

std::int64_t Clock::unix_seconds() const {
    // Rounds down, also before 1970: half a second before the epoch gives -1, where a plain cast
    // would give 0.
    return std::chrono::floor<std::chrono::seconds>(wall().time_since_epoch()).count();
}

std::int64_t Clock::unix_micros() const {
    return std::chrono::floor<std::chrono::microseconds>(wall().time_since_epoch()).count();
}

Clock::Duration SystemClock::real_wait(Instant deadline) const {
    const auto left = deadline - std::chrono::steady_clock::now();
    return left > Duration::zero() ? left : Duration::zero();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

struct ManualClock::State {
    // Guards the times, the waiters and next_id. Where both locks are needed, `calling` is taken
    // first; the reverse order could deadlock.
    mutable std::mutex mutex;
    std::condition_variable changed;
    WallTime wall;
    Instant monotonic{};
    std::map<std::uint64_t, std::function<void()>> waiters;
    std::uint64_t next_id = 0;
    // Held while callbacks run and while one is removed, so that once a subscription has ended its
    // callback neither runs nor will run. Recursive: a callback may end its own subscription.
    std::recursive_mutex calling;
};

ManualClock::ManualClock(WallTime wall_start) : state_(std::make_shared<State>()) { state_->wall = wall_start; }

Clock::WallTime ManualClock::wall() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

Clock::Instant ManualClock::monotonic() const {
    std::lock_guard lock(state_->mutex);
    return state_->monotonic;
}

Clock::Duration ManualClock::real_wait(Instant) const {
    // Time here moves only through advance(), which wakes the waiter; a real timer never ends the wait.
    return std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365));
}

ClockSubscription ManualClock::on_change(std::function<void()> wake) const {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->waiters.emplace(id, std::move(wake));
    }
    state_->changed.notify_all();
    // The weak pointer lets a subscription outlive the clock: ending it then does nothing.
    return ClockSubscription([weak = std::weak_ptr<State>(state_), id] {
        const auto state = weak.lock();
        if (!state) return;
        std::lock_guard calling(state->calling);
        std::lock_guard lock(state->mutex);
        state->waiters.erase(id);
    });
}

void ManualClock::advance(Duration delta) {
    if (delta < Duration::zero()) {
        std::fputs("ManualClock::advance: monotonic time cannot go back\n", stderr);
        std::abort();
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->monotonic += delta;
        state_->wall += std::chrono::duration_cast<WallTime::duration>(delta);
    }
    // Called after the lock is released, since a callback may read the time and this mutex is not
    // recursive.
    wake_all();
}

void ManualClock::set_wall(WallTime wall) {
    {
        std::lock_guard lock(state_->mutex);
        state_->wall = wall;
    }
    wake_all();
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Only on_change() notifies, as a removal can never make the count reach its target.
    return state_->changed.wait_for(lock, limit, [&] { return state_->waiters.size() >= count; });
}

void ManualClock::wake_all() const {
    // A thread ending a subscription meanwhile waits for the whole round, so it must not hold a
    // lock that a callback needs.
    std::lock_guard calling(state_->calling);
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(state_->mutex);
        // Copied so that callbacks run without the mutex and may subscribe without disturbing this
        // loop.
        for (const auto& [id, wake] : state_->waiters) wakes.push_back(wake);
    }
    for (const auto& wake : wakes) wake();
}

}  // namespace proxy_core::util
