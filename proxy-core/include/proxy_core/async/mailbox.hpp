// A bounded mailbox: many senders, one receiver, safe to use from any thread.
//
// Contract:
// - `make_mailbox<T>(capacity)` gives a `Sender<T>` (copyable; every copy counts as a sender) and
//   the one `Receiver<T>` (move-only). A capacity of 0 is taken as 1.
// - `Sender::send` (a coroutine) puts the value in the buffer or, when the buffer is full, parks until
//   the receiver makes room. Parked senders are served in the order they parked.
// - `Sender::try_send` never blocks and never parks: `Full` or `Closed` leave the caller's value
//   untouched (an rvalue is only moved from on success). This is the form for threads that must
//   never wait (a file-notification thread).
// - The mailbox drains before it ends: once it is closed (`close()` from either side) or the last
//   sender is gone, no more values are accepted, but the receiver still gets every buffered value, in
//   order, and only then `Closed`.
// - When the receiver goes away, buffered values are discarded, later sends fail with `Closed`, and
//   every sender parked on a full mailbox is woken with `Closed` (never stranded). `close()` also wakes
//   parked senders with `Closed`: their values were not accepted.
// - A send or receive parked when its task is aborted completes with `Cancelled`; a cancelled send's
//   value is not delivered. No value is ever delivered twice or lost once accepted (while the
//   receiver lives).
// - Waking never resumes a coroutine inline; it is posted to the parked coroutine's executor.
// - The receiver is a source for `Selector` (select.hpp): selecting never takes a value unless the
//   mailbox wins the select.
// - No lock is ever held across a co_await.
#pragma once

#include "proxy_core/async/detail/parking.hpp"
#include "proxy_core/async/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace proxy_core::async {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
class MailboxState {
public:
    using SendResult = std::expected<void, AsyncError>;
    using ReceiveResult = std::expected<T, AsyncError>;

    explicit MailboxState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    template <typename U>
    SendResult try_send(U&& value) {
        Deferred later;
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(AsyncError::Closed);
        if (items_.size() >= capacity_) return std::unexpected(AsyncError::Full);
        items_.emplace_back(std::forward<U>(value));
        wake_receiver_locked(later);
        return {};
    }

    template <typename Handler>
    void start_send(Handler handler, T& value, const std::shared_ptr<MailboxState>& self) {
        Deferred later;
        std::lock_guard lock(mutex_);
        if (closed_) {
            later.complete<SendResult>(park<SendResult>(std::move(handler))->take(),
                                       std::unexpected(AsyncError::Closed));
            return;
        }
        if (items_.size() < capacity_) {
            items_.push_back(std::move(value));
            wake_receiver_locked(later);
            later.complete<SendResult>(park<SendResult>(std::move(handler))->take(), SendResult{});
            return;
        }
        auto parked = park_cancellable<SendResult>(
            std::move(handler), [weak = std::weak_ptr<MailboxState>(self)](const Parked<SendResult>* raw) {
                if (auto state = weak.lock()) state->cancel_send(raw);
            });
        parked_senders_.push_back(ParkedSend{std::move(parked), std::move(value)});
    }

    std::expected<T, AsyncError> try_receive() {
        Deferred later;
        std::lock_guard lock(mutex_);
        if (!items_.empty()) return pop_locked(later);
        if (closed_) return std::unexpected(AsyncError::Closed);
        return std::unexpected(AsyncError::Empty);
    }

    // Like try_receive, but "nothing yet" is nullopt: the form a select needs.
    std::optional<ReceiveResult> poll() {
        Deferred later;
        std::lock_guard lock(mutex_);
        std::optional<ReceiveResult> out;
        if (!items_.empty()) {
            out.emplace(std::in_place, pop_locked(later));
        } else if (closed_) {
            out.emplace(std::unexpect, AsyncError::Closed);
        }
        return out;
    }

    template <typename Handler>
    void start_receive(Handler handler, const std::shared_ptr<MailboxState>& self) {
        Deferred later;
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
            auto value = pop_locked(later);
            later.complete<ReceiveResult>(park<ReceiveResult>(std::move(handler))->take(), std::move(value));
            return;
        }
        if (closed_) {
            later.complete<ReceiveResult>(park<ReceiveResult>(std::move(handler))->take(),
                                          std::unexpected(AsyncError::Closed));
            return;
        }
        auto parked = park_cancellable<ReceiveResult>(
            std::move(handler), [weak = std::weak_ptr<MailboxState>(self)](const Parked<ReceiveResult>* raw) {
                if (auto state = weak.lock()) state->cancel_receive(raw);
            });
        // A receiver whose earlier operation was dropped at shutdown may leave a dead entry here.
        if (parked_receiver_) later.destroy(std::move(parked_receiver_));
        parked_receiver_ = std::move(parked);
    }

    void close() {
        Deferred later;
        std::lock_guard lock(mutex_);
        close_locked(later);
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender() {
        Deferred later;
        std::lock_guard lock(mutex_);
        if (--senders_ == 0) close_locked(later);
    }

    void receiver_gone() {
        Deferred later;
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        close_locked(later);
        later.destroy(std::move(items_));
        items_.clear();
        if (parked_receiver_) later.destroy(std::move(parked_receiver_));
        observers_.clear();
    }

    void observe(const std::shared_ptr<Observer>& observer) {
        Deferred later;
        std::lock_guard lock(mutex_);
        if (!items_.empty() || closed_) {
            later.fire({observer});
            return;
        }
        observers_.push_back(observer);
    }

    void unobserve(const Observer* observer) {
        std::lock_guard lock(mutex_);
        erase_observer(observers_, observer);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_ || !receiver_alive_;
    }

private:
    struct ParkedSend {
        std::shared_ptr<Parked<SendResult>> parked;
        T value;
    };

    // Takes the front value and lets the longest-parked live sender into the freed place.
    T pop_locked(Deferred& later) {
        T value = std::move(items_.front());
        items_.pop_front();
        while (items_.size() < capacity_ && !parked_senders_.empty()) {
            ParkedSend next = std::move(parked_senders_.front());
            parked_senders_.pop_front();
            auto completion = next.parked->take();
            if (!completion) {  // its coroutine is gone (context shutdown): its value was never accepted
                later.destroy(std::move(next.value));
                continue;
            }
            items_.push_back(std::move(next.value));
            later.complete<SendResult>(std::move(completion), SendResult{});
        }
        return value;
    }

    void wake_receiver_locked(Deferred& later) {
        if (parked_receiver_ && !items_.empty()) {
            auto completion = parked_receiver_->take();
            later.destroy(std::move(parked_receiver_));
            parked_receiver_.reset();
            if (completion) later.complete<ReceiveResult>(std::move(completion), ReceiveResult(pop_locked(later)));
        }
        if (!items_.empty()) later.fire(observers_);
    }

    void close_locked(Deferred& later) {
        closed_ = true;
        for (auto& parked : parked_senders_) {
            later.complete<SendResult>(parked.parked->take(), std::unexpected(AsyncError::Closed));
            later.destroy(std::move(parked.value));
        }
        parked_senders_.clear();
        if (parked_receiver_ && items_.empty()) {
            later.complete<ReceiveResult>(parked_receiver_->take(), std::unexpected(AsyncError::Closed));
            later.destroy(std::move(parked_receiver_));
            parked_receiver_.reset();
        }
        later.fire(observers_);
    }

    void cancel_send(const Parked<SendResult>* raw) {
        Deferred later;
        std::lock_guard lock(mutex_);
        auto it = std::find_if(parked_senders_.begin(), parked_senders_.end(),
                               [raw](const ParkedSend& p) { return p.parked.get() == raw; });
        if (it == parked_senders_.end()) return;  // already served: the value went in
        later.complete<SendResult>(it->parked->take(), std::unexpected(AsyncError::Cancelled));
        later.destroy(std::move(*it));
        parked_senders_.erase(it);
    }

    void cancel_receive(const Parked<ReceiveResult>* raw) {
        Deferred later;
        std::lock_guard lock(mutex_);
        if (!parked_receiver_ || parked_receiver_.get() != raw) return;
        later.complete<ReceiveResult>(parked_receiver_->take(), std::unexpected(AsyncError::Cancelled));
        later.destroy(std::move(parked_receiver_));
        parked_receiver_.reset();
    }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<T> items_;
    std::deque<ParkedSend> parked_senders_;
    std::shared_ptr<Parked<ReceiveResult>> parked_receiver_;
    std::vector<std::shared_ptr<Observer>> observers_;
    std::size_t senders_ = 0;
    bool closed_ = false;
    bool receiver_alive_ = true;
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Waits while the mailbox is full. `Closed`: the receiver is gone or the mailbox was closed.
    asio::awaitable<std::expected<void, AsyncError>> send(T value) {
        if (!state_) co_return std::unexpected(AsyncError::Closed);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(AsyncError::Cancelled);
        auto state = state_;
        co_return co_await detail::initiate<std::expected<void, AsyncError>>(
            [&](auto handler) { state->start_send(std::move(handler), value, state); });
    }

    // Never waits: `Full` or `Closed` leave `value` as it was.
    template <typename U>
    std::expected<void, AsyncError> try_send(U&& value) {
        if (!state_) return std::unexpected(AsyncError::Closed);
        return state_->try_send(std::forward<U>(value));
    }

    // Accepts no further values; the receiver drains what is buffered.
    void close() {
        if (state_) state_->close();
    }

    // Whether a send would now fail with `Closed` (receiver gone or mailbox closed); takes nothing.
    bool is_closed() const { return !state_ || state_->is_closed(); }

    // Lets go of this sender early (as its destructor would).
    void reset() {
        if (state_) {
            state_->remove_sender();
            state_.reset();
        }
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_mailbox(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::MailboxState<T>> state) : state_(std::move(state)) { state_->add_sender(); }

    std::shared_ptr<detail::MailboxState<T>> state_;
};

template <typename T>
class Receiver {
public:
    using select_result = std::expected<T, AsyncError>;

    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The next value; `Closed` once the mailbox is closed (or has no senders) and drained.
    asio::awaitable<std::expected<T, AsyncError>> receive() {
        if (!state_) co_return std::unexpected(AsyncError::Closed);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(AsyncError::Cancelled);
        auto state = state_;
        co_return co_await detail::initiate<std::expected<T, AsyncError>>(
            [&](auto handler) { state->start_receive(std::move(handler), state); });
    }

    // `Empty` when nothing is buffered yet, `Closed` when closed and drained.
    std::expected<T, AsyncError> try_receive() {
        if (!state_) return std::unexpected(AsyncError::Closed);
        return state_->try_receive();
    }

    void close() {
        if (state_) state_->close();
    }

    // Goes away early (as the destructor would): buffered values are discarded, parked senders woken.
    void reset() {
        if (state_) {
            state_->receiver_gone();
            state_.reset();
        }
    }

    std::size_t buffered() const { return state_ ? state_->size() : 0; }

    // Select source interface (see select.hpp).
    std::optional<select_result> select_poll() {
        if (!state_) return select_result(std::unexpected(AsyncError::Closed));
        return state_->poll();
    }
    void select_observe(const std::shared_ptr<detail::Observer>& observer, const asio::any_io_executor&) {
        if (state_) state_->observe(observer);
        else observer->fire();
    }
    void select_unobserve(const detail::Observer* observer) {
        if (state_) state_->unobserve(observer);
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_mailbox(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::MailboxState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::MailboxState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_mailbox(std::size_t capacity) {
    auto state = std::make_shared<detail::MailboxState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace proxy_core::async
