// A select whose first look starts at a randomly drawn source on every call, so that among several
// sources ready at the same moment each wins with the same chance and none can starve the others.
// When none is ready the call waits for the first that becomes so.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "proxy_core/async/select.hpp"
#include "proxy_core/util/jitter.hpp"

namespace proxy_core::async {

namespace detail {

template <typename Variant, typename Tuple, std::size_t... I>
void poll_at(Tuple& all, std::size_t index, std::optional<Variant>& won, std::index_sequence<I...>) {
    (
        [&] {
            if (I != index || won) return;
            if (auto result = std::get<I>(all).select_poll()) won.emplace(std::in_place_index<I>, std::move(*result));
        }(),
        ...);
}

}  // namespace detail

// The position a random start falls on among `count` sources.
inline std::size_t random_start(util::Jitter& jitter, std::size_t count) {
    const auto drawn = static_cast<std::size_t>(jitter.factor(0.0, static_cast<double>(count)));
    return drawn < count ? drawn : count - 1;
}

template <typename... Sources>
asio::awaitable<async::Selector::Result<Sources...>> select_random_start(util::Jitter& jitter,
                                                                         async::Selector& selector,
                                                                         Sources&... sources) {
    constexpr std::size_t count = sizeof...(Sources);
    using Variant = std::variant<typename Sources::select_result...>;
    std::tuple<Sources&...> all(sources...);
    const std::size_t start = random_start(jitter, count);
    std::optional<Variant> won;
    for (std::size_t step = 0; step < count && !won; ++step) {
        detail::poll_at<Variant>(all, (start + step) % count, won, std::index_sequence_for<Sources...>{});
    }
    if (won) co_return async::Selector::Result<Sources...>(std::move(*won));
    co_return co_await selector.wait(sources...);
}

// A source that can be switched off for good: off, it is never ready.
template <typename Source>
class Gated {
public:
    using select_result = typename Source::select_result;
    explicit Gated(Source& source) : source_(source) {}
    void close() { open_ = false; }
    bool open() const { return open_; }
    std::optional<select_result> select_poll() {
        if (!open_) return std::nullopt;
        return source_.select_poll();
    }
    void select_observe(const std::shared_ptr<async::detail::Observer>& observer, const asio::any_io_executor& ex) {
        if (open_) source_.select_observe(observer, ex);
    }
    void select_unobserve(const async::detail::Observer* observer) {
        if (open_) source_.select_unobserve(observer);
    }

private:
    Source& source_;
    bool open_ = true;
};

}  // namespace proxy_core::async
