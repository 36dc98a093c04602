// A task handle: a coroutine spawned on an executor that its owner can abort, join with a time
// limit and ask for its outcome.
//
// Contract:
// - `spawn(executor, awaitable)` starts the coroutine on a strand of `executor` (so that an abort,
//   which is delivered on that strand, never races the coroutine itself) and returns its handle.
//   Handles are copyable; dropping every handle detaches the task, it runs on.
// - `abort()` may be called from any thread, any number of times. It cancels the task at its current
//   or next await point: an operation of the primitives (mailbox, wake signal, event, select) parked
//   at that moment completes with `Cancelled`, Asio timers and sockets end with operation_aborted, and
//   every later `co_await` of an awaitable in the task throws operation_aborted. A task aborted
//   before its first step never runs at all. A task that ends because of an abort has the state
//   `Aborted`; one that still returns normally is `Completed`.
// - `join(limit)` (a coroutine) and `join_blocking(limit)` (plain threads only, never an io_context
//   thread) wait until the task has ended or the limit has passed, and return whether it ended.
//   Joining never aborts: abort first, then join, to stop a task within a time limit. The limit of
//   `join` is measured on the clock given (the system clock by default, as for `join_blocking`: a
//   limit on the wait for a task that should end by itself is a guard in real time).
// - `state()`: `Running`, `Completed`, `Aborted` or `Failed` (an exception escaped; `error_text()`
//   has its message). `take_value()` hands out the value of a completed task once.
// - If the io_context is destroyed while the task is suspended, the task's frame is destroyed with
//   it and the state stays `Running`.
//
// Writing coroutines for g++ 12, the compiler this code is built with: g++ 12 mishandles class
// temporaries that own resources inside an expression that holds a `co_await` (an awaitable
// returned by a call, a lambda with captures, a brace-initialised value) and may destroy them
// twice or at the wrong moment. So every such value is named first and the name awaited:
//     auto step = handler(ctx, std::move(message));
//     co_await std::move(step);
// rather than `co_await handler(ctx, std::move(message))`; a blocking step is a named lambda,
// `co_await run_blocking(pool, std::move(work))`. By-value parameters of coroutine lambdas are
// mishandled as well: a coroutine is a free function, which a plain lambda may forward to. The
// code follows this rule throughout without repeating it.
#pragma once

#include "proxy_core/async/event.hpp"
#include "proxy_core/async/select.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace proxy_core::async {

enum class TaskState { Running, Completed, Aborted, Failed };

template <typename T = void>
class TaskHandle {
public:
    using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    TaskHandle() = default;

    void abort() {
        if (!shared_) return;
        shared_->abort_requested.store(true, std::memory_order_release);
        std::optional<asio::any_io_executor> strand;
        {
            std::lock_guard lock(shared_->mutex);
            strand = shared_->strand;
        }
        if (!strand) return;  // ended, or its context is gone
        // The signal is only touched on the task's strand.
        asio::post(*strand, [shared = shared_] { shared->signal.emit(asio::cancellation_type::terminal); });
    }

    bool valid() const { return shared_ != nullptr; }
    bool finished() const { return shared_ && shared_->done.is_set(); }

    asio::awaitable<bool> join(util::Clock::Duration limit, const util::Clock& clock = util::system_clock()) {
        if (!shared_) co_return true;
        if (shared_->done.is_set()) co_return true;
        Event done = shared_->done;
        Deadline deadline = Deadline::after(clock, limit);
        Selector selector;
        auto result = co_await selector.wait(done, deadline);
        co_return result && result->index() == 0;
    }

    bool join_blocking(std::chrono::steady_clock::duration limit) {
        if (!shared_) return true;
        return shared_->done.wait_blocking(limit);
    }

    TaskState state() const {
        if (!shared_) return TaskState::Running;
        std::lock_guard lock(shared_->mutex);
        return shared_->state;
    }

    std::string error_text() const {
        if (!shared_) return {};
        std::lock_guard lock(shared_->mutex);
        return shared_->error;
    }

    std::optional<value_type> take_value() {
        if (!shared_) return std::nullopt;
        std::lock_guard lock(shared_->mutex);
        return std::exchange(shared_->value, std::nullopt);
    }

private:
    struct Shared {
        explicit Shared(asio::any_io_executor s) : strand(std::move(s)) {}
        // Held only while the task can still run: an executor must not outlive its io_context.
        std::optional<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> abort_requested{false};
        Event done;
        std::mutex mutex;
        TaskState state = TaskState::Running;
        std::string error;
        std::optional<value_type> value;

        void finish(std::exception_ptr failure, std::optional<value_type> result) {
            {
                std::lock_guard lock(mutex);
                if (!failure) {
                    state = TaskState::Completed;
                    value = std::move(result);
                } else {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::system_error& e) {
                        const bool aborted = e.code() == asio::error::operation_aborted &&
                                             abort_requested.load(std::memory_order_acquire);
                        state = aborted ? TaskState::Aborted : TaskState::Failed;
                        error = e.what();
                    } catch (const std::exception& e) {
                        state = TaskState::Failed;
                        error = e.what();
                    } catch (...) {
                        state = TaskState::Failed;
                        error = "unbekannte Ausnahme";
                    }
                }
            }
            done.set();
        }

        void release_strand() {
            std::optional<asio::any_io_executor> gone;
            std::lock_guard lock(mutex);
            gone.swap(strand);
        }
    };

    // Owned by the task's completion handler: when that handler goes (run, or destroyed with its
    // io_context), the handle lets go of the strand.
    struct StrandRelease {
        std::shared_ptr<Shared> shared;
        explicit StrandRelease(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
        StrandRelease(StrandRelease&&) noexcept = default;
        StrandRelease& operator=(StrandRelease&&) = delete;
        ~StrandRelease() {
            if (shared) shared->release_strand();
        }
    };

    template <typename U>
    friend TaskHandle<U> spawn(const asio::any_io_executor& executor, asio::awaitable<U> task);

    std::shared_ptr<Shared> shared_;
};

namespace detail {

// The cancellation signal only reaches a task once it is parked in an operation: an abort that came
// before the task's first step would otherwise let that step run, up to its first completed wait.
template <typename T>
asio::awaitable<T> unless_aborted_first(const std::atomic<bool>& abort_requested, asio::awaitable<T> task) {
    if (abort_requested.load(std::memory_order_acquire)) throw std::system_error(asio::error::operation_aborted);
    co_return co_await std::move(task);
}

}  // namespace detail

template <typename T>
TaskHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    using Handle = TaskHandle<T>;
    Handle handle;
    asio::any_io_executor strand = asio::make_strand(executor);
    auto shared = std::make_shared<typename Handle::Shared>(strand);
    handle.shared_ = shared;
    // The flag is read only at the task's first step, while its completion handler still holds `shared`.
    auto guarded = detail::unless_aborted_first(shared->abort_requested, std::move(task));
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(strand, std::move(guarded),
                       asio::bind_cancellation_slot(shared->signal.slot(),
                                                    [r = typename Handle::StrandRelease(shared)](std::exception_ptr e) {
                                                        r.shared->finish(e, std::monostate{});
                                                    }));
    } else {
        asio::co_spawn(strand, std::move(guarded),
                       asio::bind_cancellation_slot(shared->signal.slot(), [r = typename Handle::StrandRelease(shared)](
                                                                               std::exception_ptr e, T value) {
                           r.shared->finish(e, std::move(value));
                       }));
    }
    return handle;
}

}  // namespace proxy_core::async
