// A point in time on a util::Clock as a Selector source, and a sleep on that clock: the waits of the
// cloud link and the upload, so that their back-off runs in milliseconds under a ManualClock.
//
// Contract:
// - `ClockDeadline` is ready (TimedOut) once the clock's monotonic time has reached its instant. While
//   a select waits it holds a real timer for the clock's `real_wait` and a subscription to the
//   clock's changes; either wakes the select, which then looks again. A change that happened
//   between the select's look and the subscription is caught by a second look after subscribing.
// - `sleep_until` / `sleep_for` wait on the clock alone; an aborted task ends the wait (Cancelled).
// - Used by one select at a time; the clock must outlive it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "proxy_core/async/error.hpp"
#include "proxy_core/async/select.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::async {

class ClockDeadline {
public:
    using select_result = async::TimedOut;

    ClockDeadline(const util::Clock& clock, util::Clock::Instant at) : clock_(&clock), at_(at) {}
    static ClockDeadline after(const util::Clock& clock, util::Clock::Duration delay) {
        return ClockDeadline(clock, clock.monotonic() + delay);
    }

    util::Clock::Instant at() const { return at_; }

    std::optional<async::TimedOut> select_poll() const {
        if (clock_->monotonic() >= at_) return async::TimedOut{};
        return std::nullopt;
    }
    void select_observe(const std::shared_ptr<async::detail::Observer>& observer,
                        const asio::any_io_executor& executor) {
        subscription_ = clock_->on_change([observer] { observer->fire(); });
        timer_.emplace(executor, clock_->real_wait(at_));
        timer_->async_wait([observer](std::error_code ec) {
            if (!ec) observer->fire();
        });
        if (clock_->monotonic() >= at_) observer->fire();
    }
    void select_unobserve(const async::detail::Observer*) {
        subscription_ = util::ClockSubscription();
        if (timer_) timer_->cancel();
    }

private:
    const util::Clock* clock_;
    util::Clock::Instant at_;
    std::optional<asio::steady_timer> timer_;
    util::ClockSubscription subscription_;
};

asio::awaitable<std::expected<void, async::AsyncError>> sleep_until(const util::Clock& clock, util::Clock::Instant at);
asio::awaitable<std::expected<void, async::AsyncError>> sleep_for(const util::Clock& clock,
                                                                  util::Clock::Duration delay);

}  // namespace proxy_core::async
