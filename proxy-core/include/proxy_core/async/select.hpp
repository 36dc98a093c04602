// A fair select: await the first of several sources that is ready.
//
// Contract:
// - Sources are a mailbox `Receiver<T>` (result `std::expected<T, Error>`: a value, or `Closed` once
//   drained), a `WakeSignal` (`Notified`, consumes the permit), an `Event`/`StopSignal` (`EventSet`,
//   consumes nothing) and a `Deadline` (`TimedOut`: a point on a util::Clock's monotonic line; with a
//   ManualClock the select wakes when the test moves the time past it, with no real wait). Any type with `select_result`, `select_poll`,
//   `select_observe` and `select_unobserve` serves.
// - `Selector::wait(a, b, ...)` returns a `std::variant` whose index is the winning source's position
//   and whose alternative is that source's result; or `Cancelled` when its task is aborted.
// - Nothing is taken from a source that does not win: the select only observes readiness while it
//   waits, then takes from exactly one source. No value, permit or event is dropped, whatever
//   happens at the same moment on other threads.
// - Fairness: each `Selector` remembers the last winner and starts its next look at the one after
//   it, so a source that is always ready cannot starve the others. Keep one `Selector` per loop.
// - A closed mailbox stays ready (with `Closed`); stop selecting it once it reported so.
// - The sources must outlive the wait; a `Deadline` is used by one select at a time.
#pragma once

#include "proxy_core/async/detail/parking.hpp"
#include "proxy_core/async/error.hpp"
#include "proxy_core/util/clock.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace proxy_core::async {

struct TimedOut {};

// A point in time as a select source: ready once `clock`'s monotonic time has reached it. The clock
// must outlive the deadline.
class Deadline {
public:
    using select_result = TimedOut;

    Deadline(const util::Clock& clock, util::Clock::Instant at) : clock_(&clock), at_(at) {}
    static Deadline after(const util::Clock& clock, util::Clock::Duration delay) {
        return Deadline(clock, clock.monotonic() + delay);
    }

    util::Clock::Instant at() const { return at_; }

    std::optional<TimedOut> select_poll() const {
        if (clock_->monotonic() >= at_) return TimedOut{};
        return std::nullopt;
    }
    void select_observe(const std::shared_ptr<detail::Observer>& observer, const asio::any_io_executor& executor) {
        // Subscribed before the time is looked at again, so that a change between the select's poll
        // and this point is not missed; a firing before the select parks only leaves a note.
        change_ = clock_->on_change([observer] { observer->fire(); });
        if (clock_->monotonic() >= at_) {
            observer->fire();
            return;
        }
        timer_.emplace(executor, clock_->real_wait(at_));
        timer_->async_wait([observer](std::error_code ec) {
            if (!ec) observer->fire();
        });
    }
    void select_unobserve(const detail::Observer*) {
        change_ = util::ClockSubscription();
        if (timer_) timer_->cancel();
    }

private:
    const util::Clock* clock_;
    util::Clock::Instant at_;
    util::ClockSubscription change_;
    std::optional<asio::steady_timer> timer_;
};

namespace detail {

enum class SelectWake { Ready, Cancelled };

class SelectObserver final : public Observer {
public:
    // Parks the select. Until `activate`, a source that is ready (or fires from another thread)
    // only leaves a note: completing then could resume the coroutine on another thread while its
    // initiation still registers with the remaining sources, which live in the coroutine's frame.
    template <typename Handler>
    void arm(Handler handler) {
        parked_ = park_cancellable<SelectWake>(std::move(handler), [this](const Parked<SelectWake>*) {
            // The observer outlives its armed wait: the select coroutine owns it until it resumes.
            complete(SelectWake::Cancelled);
        });
    }
    void activate() {
        std::optional<SelectWake> pending;
        {
            std::lock_guard lock(mutex_);
            active_ = true;
            pending = pending_;
        }
        if (pending) finish(*pending);
    }
    void fire() override { complete(SelectWake::Ready); }

private:
    void complete(SelectWake wake) {
        {
            std::lock_guard lock(mutex_);
            if (!active_) {
                if (!pending_ || wake == SelectWake::Cancelled) pending_ = wake;
                return;
            }
        }
        finish(wake);
    }
    void finish(SelectWake wake) {
        if (auto completion = parked_->take()) completion(wake);
    }

    std::shared_ptr<Parked<SelectWake>> parked_;
    std::mutex mutex_;
    bool active_ = false;
    std::optional<SelectWake> pending_;
};

}  // namespace detail

class Selector {
public:
    template <typename... Sources>
    using Result = std::expected<std::variant<typename Sources::select_result...>, AsyncError>;

    template <typename... Sources>
    asio::awaitable<Result<Sources...>> wait(Sources&... sources) {
        static_assert(sizeof...(Sources) > 0, "a select needs at least one source");
        constexpr std::size_t count = sizeof...(Sources);
        using Variant = std::variant<typename Sources::select_result...>;

        auto executor = co_await asio::this_coro::executor;
        auto cs = co_await asio::this_coro::cancellation_state;
        std::tuple<Sources&...> all(sources...);

        for (;;) {
            if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(AsyncError::Cancelled);

            std::optional<Variant> won;
            for (std::size_t step = 0; step < count && !won; ++step) {
                const std::size_t index = (next_ + step) % count;
                poll_one<Variant>(all, index, won, std::index_sequence_for<Sources...>{});
            }
            if (won) {
                next_ = (won->index() + 1) % count;
                co_return std::move(*won);
            }

            // Nothing ready: wait until any source may be. The observer only learns readiness; the
            // value is taken in the next round above, by exactly one source.
            auto observer = std::make_shared<detail::SelectObserver>();
            auto wake = co_await detail::initiate<detail::SelectWake>([&](auto handler) {
                observer->arm(std::move(handler));
                std::apply([&](auto&... s) { (s.select_observe(observer, executor), ...); }, all);
                // Nothing of the frame may be touched after this: the coroutine may already run on.
                observer->activate();
            });
            std::apply([&](auto&... s) { (s.select_unobserve(observer.get()), ...); }, all);
            if (wake == detail::SelectWake::Cancelled) co_return std::unexpected(AsyncError::Cancelled);
        }
    }

private:
    template <typename Variant, typename Tuple, std::size_t... I>
    static void poll_one(Tuple& all, std::size_t index, std::optional<Variant>& won, std::index_sequence<I...>) {
        (
            [&] {
                if (I != index || won) return;
                if (auto result = std::get<I>(all).select_poll())
                    won.emplace(std::in_place_index<I>, std::move(*result));
            }(),
            ...);
    }

    std::size_t next_ = 0;
};

}  // namespace proxy_core::async
