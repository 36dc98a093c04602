#include "proxy_core/connectors/device_result.hpp"

namespace proxy_core::connectors {

// Out of line on purpose: g++ 12 inlining this coroutine into its caller's frame reports a false
// operator new/delete mismatch.
asio::awaitable<std::expected<StoreOutcome, async::Error>> ResultAckWaiter::wait() {
    auto state = state_;
    if (auto now = state->get()) co_return *now;
    auto waited = co_await state->answered.wait();
    if (!waited) co_return std::unexpected(waited.error());
    co_return state->get().value_or(StoreOutcome::NotStored);
}

}  // namespace proxy_core::connectors
