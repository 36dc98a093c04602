// Blocking work off the event loop: `run_blocking` runs a blocking function (a file read, fsync,
// SQLite, the credential store, an HTTP transfer) on a separate thread pool and resumes the awaiting
// coroutine on its own executor with the function's result.
//
// Contract:
// - `co_await run_blocking(pool, f)` posts `f` to `pool` and parks the coroutine. When `f` returns,
//   the coroutine resumes on its own executor (never on a pool thread) with the value; when `f`
//   throws, the exception is rethrown in the coroutine, as if `f` had been called there.
// - `f` is called either with no argument or with a `CancelToken`, which it may poll (an HTTP
//   transfer does so from its progress callback) to give up early.
// - Abort: when the awaiting task is aborted (task.hpp) while parked here, the coroutine resumes at
//   once with `Error::Cancelled` and the token is cancelled. A function that already runs is not
//   interrupted: it completes on the pool, and its result is dropped. A task aborted before the call
//   never runs `f`: its await throws operation_aborted, as every await in an aborted task does (or gives
//   `Cancelled` where the task's coroutine lets awaits go on after a cancellation).
// - `f` and what it captures live until it has run, on the pool thread; capture by value whatever
//   the coroutine may no longer hold after an abort.
// - `BlockingPool::shared()` is the process-wide pool, created on first use and never destroyed, so
//   that a transfer still running at exit cannot hold the process up.
#pragma once

#include "proxy_core/async/detail/parking.hpp"
#include "proxy_core/async/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace proxy_core::async {

// Asked by a blocking function whether its caller has given up on it. Copies share one flag.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    bool cancelled() const { return flag_->load(std::memory_order_acquire); }
    void cancel() const { flag_->store(true, std::memory_order_release); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    // Waits for the functions already running; those not started yet are dropped.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    asio::any_io_executor executor() { return pool_.get_executor(); }

    static BlockingPool& shared();
    // The given pool, or the process-wide one where none is given (a setting left at its default).
    static BlockingPool& given_or_shared(BlockingPool* pool) { return pool != nullptr ? *pool : shared(); }

private:
    asio::thread_pool pool_;
};

namespace detail {

template <typename F>
decltype(auto) call_blocking(F& f, const CancelToken& token) {
    if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
        return f(token);
    } else {
        return f();
    }
}

template <typename F>
using blocking_result_t = decltype(call_blocking(std::declval<F&>(), std::declval<const CancelToken&>()));

template <typename R>
struct BlockingOutcome {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::optional<Value> value;
    std::exception_ptr failure;
};

template <typename R>
using BlockingResult = std::expected<BlockingOutcome<R>, AsyncError>;

template <typename R>
struct BlockingState {
    CancelToken token;
    std::shared_ptr<Parked<BlockingResult<R>>> parked;

    BlockingState() = default;
    BlockingState(const BlockingState&) = delete;
    BlockingState& operator=(const BlockingState&) = delete;
    // A pool that is destroyed drops the functions it has not started: their callers get Cancelled
    // instead of waiting for ever.
    ~BlockingState() {
        if (!parked) return;
        if (auto completion = parked->take()) completion(std::unexpected(AsyncError::Cancelled));
    }
};

}  // namespace detail

template <typename F>
auto run_blocking(BlockingPool& pool, F f) -> asio::awaitable<std::expected<detail::blocking_result_t<F>, AsyncError>> {
    using R = detail::blocking_result_t<F>;
    using Result = detail::BlockingResult<R>;
    using State = detail::BlockingState<R>;

    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(AsyncError::Cancelled);

    auto executor = pool.executor();
    auto init = [executor, f = std::move(f)](auto handler) mutable {
        auto state = std::make_shared<State>();
        state->parked = detail::park_cancellable<Result>(
            std::move(handler), [weak = std::weak_ptr<State>(state)](const detail::Parked<Result>*) {
                auto s = weak.lock();
                if (!s) return;  // the function has finished and its result is on its way
                s->token.cancel();
                if (auto completion = s->parked->take()) completion(std::unexpected(AsyncError::Cancelled));
            });
        asio::post(executor, [state = std::move(state), f = std::move(f)]() mutable {
            detail::BlockingOutcome<R> outcome;
            try {
                if constexpr (std::is_void_v<R>) {
                    detail::call_blocking(f, state->token);
                    outcome.value.emplace();
                } else {
                    outcome.value.emplace(detail::call_blocking(f, state->token));
                }
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            // Empty when the coroutine was aborted meanwhile, or its context is gone.
            if (auto completion = state->parked->take()) completion(Result(std::move(outcome)));
        });
    };
    Result result = co_await detail::initiate<Result>(std::move(init));

    if (!result) co_return std::unexpected(result.error());
    if (result->failure) std::rethrow_exception(result->failure);
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, AsyncError>{};
    } else {
        co_return std::move(*result->value);
    }
}

// On the process-wide pool.
template <typename F>
auto run_blocking(F f) {
    return run_blocking(BlockingPool::shared(), std::move(f));
}

}  // namespace proxy_core::async
