// A periodic tick as a select source. The first tick is due at creation; later ticks lie on the
// ticker's own grid (creation time plus whole periods). Missed ticks are skipped: when the owner was
// busy past one or more due ticks, one late tick is delivered and the next is set to the first grid
// point after the current time, never a burst.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "proxy_core/async/select.hpp"

namespace proxy_core::async {

struct Tick {};

// The next due point after a tick taken at `now` on the grid `origin` + k * `period`.
std::chrono::steady_clock::time_point next_grid_point(std::chrono::steady_clock::time_point origin,
                                                      std::chrono::steady_clock::duration period,
                                                      std::chrono::steady_clock::time_point now);

class Ticker {
public:
    using select_result = Tick;
    using clock = std::chrono::steady_clock;

    explicit Ticker(clock::duration period, clock::time_point origin = clock::now());

    std::optional<Tick> select_poll();
    void select_observe(const std::shared_ptr<async::detail::Observer>& observer,
                        const asio::any_io_executor& executor);
    void select_unobserve(const async::detail::Observer* observer);

    clock::time_point due() const { return due_; }

private:
    clock::time_point origin_;
    clock::duration period_;
    clock::time_point due_;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace proxy_core::async
