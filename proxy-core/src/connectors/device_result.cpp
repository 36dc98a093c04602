/*
 * Lets a coroutine wait for a result's store outcome, with or without a time limit. Both waits
 * return at once if the outcome is already there and otherwise suspend on the answered event; a
 * failed wait is passed on as its async error.
 */
#include "proxy_core/connectors/device_result.hpp"

#include "proxy_core/async/select.hpp"

namespace proxy_core::connectors {

// Out of line on purpose: g++ 12 inlining this coroutine into its caller's frame reports a false
// operator new/delete mismatch.
asio::awaitable<std::expected<StoreOutcome, async::AsyncError>> ResultAckWaiter::wait() {
    auto state = state_;
    if (auto now = state->get()) co_return *now;
    auto waited = co_await state->answered.wait();
    if (!waited) co_return std::unexpected(waited.error());
    // Woken with no outcome set counts as NotStored.
    co_return state->get().value_or(StoreOutcome::NotStored);
}

asio::awaitable<std::expected<std::optional<StoreOutcome>, async::AsyncError>> ResultAckWaiter::wait_for(
    util::Clock::Duration limit, const util::Clock& clock) {
    auto state = state_;
    if (auto now = state->get()) co_return now;
    async::Event answered = state->answered;
    async::Deadline deadline = async::Deadline::after(clock, limit);
    async::Selector selector;
    auto woke = co_await selector.wait(answered, deadline);
    if (!woke) co_return std::unexpected(woke.error());
    // Index 1 is the deadline, the second argument above: the empty optional means time ran out,
    // which callers must keep apart from NotStored.
    if (woke->index() == 1) co_return std::nullopt;
    co_return state->get().value_or(StoreOutcome::NotStored);
}

}  // namespace proxy_core::connectors
