// Internal machinery shared by the async primitives: how a coroutine parks in a primitive and how it
// is woken again. Not for use outside proxy_core::async.
//
// A parked operation (`Parked<R>`) holds the coroutine's completion handler, type-erased, together
// with a tracked-work executor, so that an io_context with a parked coroutine does not run out of
// work. Waking never runs the handler inline: it is always posted to the handler's own executor, so
// a primitive may be poked from any thread (a worker, an inotify thread) without resuming someone
// else's coroutine there; the woken side goes on only once the waking thread has let go of every
// copy of that executor. The completion can be taken exactly once (`take`), which is what decides
// races between a value arriving, a cancellation and the context shutting down.
//
// Every parked operation is also listed per execution context (`ParkedSet`); when the context is
// destroyed, the list drops the handlers it still holds, as Asio does with its own pending
// operations. Without this a coroutine parked forever would keep itself alive through the
// primitive's state (a leak) or be resumed on a dead context.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace proxy_core::async::detail {

class ParkedBase;

class ParkedSet {
public:
    // False once the context is shutting down: the caller must not park then.
    bool add(const std::shared_ptr<ParkedBase>& parked);
    void remove(const ParkedBase* parked);
    void shutdown();

private:
    std::mutex mutex_;
    bool shut_down_ = false;
    std::unordered_map<const ParkedBase*, std::weak_ptr<ParkedBase>> items_;
};

class ParkedRegistry final : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& context)
        : asio::execution_context::service(context), set_(std::make_shared<ParkedSet>()) {}

    const std::shared_ptr<ParkedSet>& set() const { return set_; }

private:
    void shutdown() override { set_->shutdown(); }

    std::shared_ptr<ParkedSet> set_;
};

class ParkedBase {
public:
    ParkedBase() = default;
    ParkedBase(const ParkedBase&) = delete;
    ParkedBase& operator=(const ParkedBase&) = delete;
    virtual ~ParkedBase() {
        if (set_) set_->remove(this);
    }

    // Destroys the held completion without running it (context shutdown).
    virtual void drop() = 0;

    // Lists this operation in its context's set; false when the context is shutting down.
    bool attach(const std::shared_ptr<ParkedSet>& set, const std::shared_ptr<ParkedBase>& self) {
        set_ = set;
        return set_->add(self);
    }

private:
    std::shared_ptr<ParkedSet> set_;
};

template <typename R>
class Parked final : public ParkedBase {
public:
    using Completion = std::move_only_function<void(R)>;

    // The completion, exactly once: empty when it was already taken or dropped at shutdown. Calling
    // it posts the result to the parked coroutine's executor.
    Completion take() {
        std::lock_guard lock(mutex_);
        return std::exchange(completion_, nullptr);
    }

    void drop() override {
        Completion gone;
        {
            std::lock_guard lock(mutex_);
            gone = std::exchange(completion_, nullptr);
        }
        // `gone` (and with it the coroutine frame) is destroyed here, outside the lock.
    }

    void set(Completion completion) {
        std::lock_guard lock(mutex_);
        completion_ = std::move(completion);
    }

private:
    std::mutex mutex_;
    Completion completion_;
};

// Parks a completion handler of signature void(R). The handler's cancellation slot is not touched.
template <typename R, typename Handler>
std::shared_ptr<Parked<R>> park(Handler&& handler) {
    auto parked = std::make_shared<Parked<R>>();
    auto executor = asio::get_associated_executor(handler);
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    parked->set([h = std::forward<Handler>(handler), work = std::move(work)](R result) mutable {
        // Whoever wakes the coroutine (often a pool thread) must hold nothing of its context once
        // the post is done: the coroutine may finish and its context be destroyed right away. The
        // post itself makes copies of the executor, and the last copy of a strand going away
        // touches the context's strand service. So the woken side waits at `gate` until the waker
        // has let go of every copy it made; the tracked work moves into the posted handler and
        // ends on the coroutine's side.
        auto gate = std::make_shared<std::mutex>();
        std::unique_lock hold(*gate);
        auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
        auto run = [h = std::move(h), result = std::move(result), work = std::move(work), gate]() mutable {
            { std::lock_guard waker_done(*gate); }
            // Runs on the coroutine's own executor, so clearing its slot cannot race a cancellation
            // emitted there.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(result));
        };
        asio::post(target, std::move(run));
        // `target` goes before `hold` lets the woken side on.
    });
    if (!parked->attach(asio::use_service<ParkedRegistry>(context).set(), parked)) parked->drop();
    return parked;
}

// Parks like `park` and, if the handler's coroutine can be cancelled, hooks its cancellation slot:
// on a terminal, partial or total cancellation `on_cancel(raw)` runs with the parked operation's
// address, so that the primitive can find it, take it out and complete it with `Cancelled`.
template <typename R, typename Handler, typename OnCancel>
std::shared_ptr<Parked<R>> park_cancellable(Handler&& handler, OnCancel on_cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto parked = park<R>(std::forward<Handler>(handler));
    if (slot.is_connected()) {
        slot.assign([on_cancel = std::move(on_cancel), raw = parked.get()](asio::cancellation_type type) mutable {
            constexpr auto mask =
                asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
            if ((type & mask) != asio::cancellation_type::none) on_cancel(raw);
        });
    }
    return parked;
}

// Something a select waits on becoming ready; fired (from any thread) by the sources it observes.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void fire() = 0;
};

// Work collected under a primitive's lock and done after it is released: running completions,
// firing observers, destroying values whose destructors might do anything.
class Deferred {
public:
    Deferred() = default;
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    ~Deferred() { run(); }

    template <typename R>
    void complete(typename Parked<R>::Completion completion, R result) {
        if (!completion) return;
        actions_.emplace_back([c = std::move(completion), r = std::move(result)]() mutable { c(std::move(r)); });
    }

    void fire(const std::vector<std::shared_ptr<Observer>>& observers) {
        fired_.insert(fired_.end(), observers.begin(), observers.end());
    }

    template <typename V>
    void destroy(V value) {
        actions_.emplace_back([v = std::move(value)]() mutable { (void)v; });
    }

    void run() {
        auto actions = std::move(actions_);
        actions_.clear();
        auto fired = std::move(fired_);
        fired_.clear();
        for (auto& action : actions) action();
        for (auto& observer : fired) observer->fire();
    }

private:
    std::vector<std::move_only_function<void()>> actions_;
    std::vector<std::shared_ptr<Observer>> fired_;
};

inline void erase_observer(std::vector<std::shared_ptr<Observer>>& observers, const Observer* observer) {
    std::erase_if(observers, [observer](const auto& o) { return o.get() == observer; });
}

// Runs `init(handler)` as the initiation of an operation of signature void(R) and awaits it.
template <typename R, typename Init>
auto initiate(Init&& init) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::forward<Init>(init), asio::use_awaitable);
}

}  // namespace proxy_core::async::detail
