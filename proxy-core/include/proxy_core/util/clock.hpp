// The one clock of the program: wall time for stamps and dates, monotonic time for waits.
//
// Everything that stamps or waits takes a `const Clock&` (the system clock in the program, a
// ManualClock in tests), so that time-outs, back-off and retention can be tested in milliseconds.
//
// How to wait with a clock. A deadline is a point on the monotonic line (`monotonic() + delay`).
// Code first subscribes with `on_change` (so that no change of the time can slip in between), then
// compares `monotonic()` with the deadline, and waits on a real timer for `real_wait(deadline)`;
// after every wake-up it starts over. With the system clock `real_wait` is the time left and
// `on_change` never fires; with a ManualClock `real_wait` is "never" and a test's `advance` wakes
// the waiter. In Asio, with the coroutine on a strand (or a context run by one thread), so that the
// posted cancel runs only while the coroutine is suspended in the wait:
//
//     auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
//     while (true) {
//         auto wake = clock.on_change([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
//         if (clock.monotonic() >= deadline) break;
//         timer->expires_after(clock.real_wait(deadline));
//         co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
//     }
//
// A test makes sure the code under test waits before it moves the time (`wait_for_waiters`), so
// no sleep is needed to synchronise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace proxy_core::util {

// Ends a clock subscription when it goes away; may outlive neither the clock nor the callback's
// captures.
class ClockSubscription {
public:
    ClockSubscription() = default;
    explicit ClockSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ClockSubscription(ClockSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    ClockSubscription& operator=(ClockSubscription&& other) noexcept;
    ClockSubscription(const ClockSubscription&) = delete;
    ClockSubscription& operator=(const ClockSubscription&) = delete;
    ~ClockSubscription();

private:
    std::function<void()> cancel_;
};

class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual WallTime wall() const = 0;
    virtual Instant monotonic() const = 0;
    // How long a real timer should wait for `deadline` (see the top of this file).
    virtual Duration real_wait(Instant deadline) const = 0;
    // Calls `wake` (on the thread that moved the time) after every change of the time.
    virtual ClockSubscription on_change(std::function<void()> wake) const = 0;

    // Whole Unix seconds and microseconds of the wall time, rounded down.
    std::int64_t unix_seconds() const;
    std::int64_t unix_micros() const;
};

class SystemClock final : public Clock {
public:
    WallTime wall() const override { return std::chrono::system_clock::now(); }
    Instant monotonic() const override { return std::chrono::steady_clock::now(); }
    Duration real_wait(Instant deadline) const override;
    ClockSubscription on_change(std::function<void()>) const override { return {}; }
};

// The process's system clock.
const Clock& system_clock();

// A clock that moves only when told. Thread-safe: the test's thread moves it while the code under
// test reads it and waits on it.
class ManualClock final : public Clock {
public:
    // The monotonic line starts at an arbitrary fixed point.
    explicit ManualClock(WallTime wall_start = WallTime{});

    WallTime wall() const override;
    Instant monotonic() const override;
    Duration real_wait(Instant deadline) const override;
    ClockSubscription on_change(std::function<void()> wake) const override;

    // Moves wall and monotonic time forward by `delta` (not below zero) and wakes the waiters.
    void advance(Duration delta);
    // Sets the wall time alone (it may jump either way, as a system clock may) and wakes the waiters.
    void set_wall(WallTime wall);
    // Waits (in real time, at most `limit`) until at least `count` subscriptions are held.
    bool wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void wake_all() const;

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace proxy_core::util
