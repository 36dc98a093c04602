#include "proxy_core/async/ticker.hpp"

namespace proxy_core::async {

std::chrono::steady_clock::time_point next_grid_point(std::chrono::steady_clock::time_point origin,
                                                      std::chrono::steady_clock::duration period,
                                                      std::chrono::steady_clock::time_point now) {
    if (period <= std::chrono::steady_clock::duration::zero()) return now;
    if (now < origin) return origin;
    const auto periods = (now - origin) / period + 1;
    return origin + periods * period;
}

Ticker::Ticker(clock::duration period, clock::time_point origin)
    // A zero period would tick without pause; one millisecond is the shortest the engine uses.
    : origin_(origin), period_(std::max(period, clock::duration(std::chrono::milliseconds(1)))), due_(origin) {}

std::optional<Tick> Ticker::select_poll() {
    const auto now = clock::now();
    if (now < due_) return std::nullopt;
    due_ = next_grid_point(origin_, period_, now);
    return Tick{};
}

void Ticker::select_observe(const std::shared_ptr<async::detail::Observer>& observer,
                            const asio::any_io_executor& executor) {
    timer_.emplace(executor, due_);
    timer_->async_wait([observer](std::error_code ec) {
        if (!ec) observer->fire();
    });
}

void Ticker::select_unobserve(const async::detail::Observer*) {
    if (timer_) timer_->cancel();
}

}  // namespace proxy_core::async
