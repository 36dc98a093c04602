#include "proxy_core/async/clock_deadline.hpp"

namespace proxy_core::async {

asio::awaitable<std::expected<void, async::AsyncError>> sleep_until(const util::Clock& clock, util::Clock::Instant at) {
    ClockDeadline deadline(clock, at);
    async::Selector selector;
    auto woke = co_await selector.wait(deadline);
    if (!woke) co_return std::unexpected(woke.error());
    co_return std::expected<void, async::AsyncError>{};
}

asio::awaitable<std::expected<void, async::AsyncError>> sleep_for(const util::Clock& clock,
                                                                  util::Clock::Duration delay) {
    co_return co_await sleep_until(clock, clock.monotonic() + delay);
}

}  // namespace proxy_core::async
