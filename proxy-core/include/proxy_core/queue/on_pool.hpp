// A queue call on the blocking pool, as a coroutine sees it: the call's value, or why there is none.
//
// Contract:
// - `co_await call_on_pool(pool, f, log)` runs `f` (a call that returns `std::expected<T, E>`, E with
//   a German `display()`) through `async::run_blocking` and gives the call's value.
// - `Unanswered::Aborted`: the awaiting task was aborted while it waited; nothing is logged (the
//   task is ending, and the call's result, if it runs, is dropped).
// - `Unanswered::Refused`: the call returned its error. It is logged here, once, as a warning
//   "<log.what>: <error.display()>" under `log.target`, with the account when `log.tenant_id` names
//   one. The caller only decides what to do next.
// - Name the awaitable before awaiting it (see async/task.hpp): the log text is owned by the call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::queue {

enum class Unanswered { Aborted, Refused };

// How a refused call is logged.
struct CallLog {
    std::string_view target;  // a literal, as every log target is
    std::string what;         // the line's text before ": <error>"
    std::optional<std::string> tenant_id = std::nullopt;
};

template <typename F>
using CallValue = typename std::invoke_result_t<F&>::value_type;

template <typename F>
asio::awaitable<std::expected<CallValue<F>, Unanswered>> call_on_pool(async::BlockingPool& pool, F f, CallLog log) {
    auto ran = co_await async::run_blocking(pool, std::move(f));
    if (!ran) co_return std::unexpected(Unanswered::Aborted);
    if (!*ran) {
        const std::string line = fmt::format("{}: {}", log.what, ran->error().display());
        if (log.tenant_id) {
            VELMOR_LOG_WARN(log.target, line, {"tenant_id", *log.tenant_id});
        } else {
            VELMOR_LOG_WARN(log.target, line);
        }
        co_return std::unexpected(Unanswered::Refused);
    }
    if constexpr (std::is_void_v<CallValue<F>>) {
        co_return std::expected<void, Unanswered>();
    } else {
        co_return std::move(**ran);
    }
}

}  // namespace proxy_core::queue
