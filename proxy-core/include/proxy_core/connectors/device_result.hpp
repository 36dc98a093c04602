// One result a device connector hands to the engine, and the engine's answer whether it kept it.
//
// Contract:
// - `DeviceResult` is the record of one imported result file: a fresh result id (also the name of
//   its spool folder), the device id, the patient fields, the measured values, the spool copies of
//   its attachments and one German note per attachment that could not be taken.
// - `ack` is how the receiver answers: it calls `ack.stored()` once the result is safely stored
//   (from then on the connector may delete or archive the source files), `ack.discarded()` when it
//   took the result and dropped it on purpose because nothing in it is still wanted (no values, no
//   attachments, and the job it answers is done: the source files may go as after storing),
//   `ack.unclaimed()` when no account can take it (the device is shared with none, with several and
//   no job decides, no binding): that is patient data nobody received, so the source files move to
//   the device's failure folder where the practice sees them, never deleted, `ack.already_stored()`
//   when a result of the very same source file (`source_digest`, same device) is stored already: the
//   file outlived its result's storing (a crash or a late answer before it was deleted), so it goes
//   as after storing and is not stored twice, or `ack.not_stored()`
//   when storing failed (the source files stay so that nothing is lost). The first answer counts;
//   later ones are ignored. Copies of a result share one answer.
// - A result that is dropped without an answer (the receiver went away, a copy was discarded, the
//   engine failed half-way) answers `NotStored` by itself when its last copy is destroyed, so the
//   connector never waits for an answer that cannot come and never disposes of a file whose result
//   was lost. `ResultAckWaiter::dropped()` tells that case from an explicit `not_stored()`.
// - `make_result_ack()` gives the pair: the `ResultAck` that travels with the result and the
//   `ResultAckWaiter` the connector keeps. `ResultAckWaiter::wait()` completes with the answer, or
//   with `async::AsyncError::Cancelled` when its task is aborted; `wait_for(limit, clock)` gives up
//   once `limit` has passed on `clock` without one.
// - A default-constructed `ResultAck` is answered by nobody: its calls do nothing (records built by
//   hand in tests or by the engine itself need no answer).
// - Answering is thread-safe and never blocks; the waiter is woken through its own executor.
#pragma once

#include "proxy_core/async/error.hpp"
#include "proxy_core/async/event.hpp"
#include "proxy_core/records/result.hpp"
#include "proxy_core/util/clock.hpp"
#include "proxy_core/util/uuid.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace proxy_core::connectors {

enum class StoreOutcome {
    Stored,     // kept by the receiver: the source files may be disposed of
    Discarded,  // taken and dropped on purpose: the source files may be disposed of
    Unclaimed,  // no account can take it: the source files are set aside as failed, never deleted
    NotStored,  // lost on the way (storage failed, receiver gone): the source files must stay
    AlreadyStored,  // the same source file's result is stored already: the source files may be disposed of
};

// Whether the source files of a result with this answer may be archived or deleted.
inline bool may_dispose(StoreOutcome outcome) {
    return outcome == StoreOutcome::Stored || outcome == StoreOutcome::Discarded ||
           outcome == StoreOutcome::AlreadyStored;
}

namespace detail {

struct AckState {
    // 0: no answer yet, kDropped: the last copy went without an answer, else 1 + the StoreOutcome.
    static constexpr int kDropped = 100;
    std::atomic<int> outcome{0};
    async::Event answered;

    void answer(StoreOutcome value) { settle(1 + static_cast<int>(value)); }
    void drop() { settle(kDropped); }
    void settle(int wanted) {
        int expected = 0;
        if (outcome.compare_exchange_strong(expected, wanted, std::memory_order_acq_rel)) answered.set();
    }
    std::optional<StoreOutcome> get() const {
        const int now = outcome.load(std::memory_order_acquire);
        if (now == 0) return std::nullopt;
        if (now == kDropped) return StoreOutcome::NotStored;
        return static_cast<StoreOutcome>(now - 1);
    }
    bool dropped() const { return outcome.load(std::memory_order_acquire) == kDropped; }
};

// Lives as long as the last copy of the result: its end is the answer of a dropped result.
struct AckToken {
    std::shared_ptr<AckState> state;
    explicit AckToken(std::shared_ptr<AckState> s) : state(std::move(s)) {}
    AckToken(const AckToken&) = delete;
    AckToken& operator=(const AckToken&) = delete;
    ~AckToken() { state->drop(); }
};

}  // namespace detail

class ResultAck {
public:
    ResultAck() = default;

    void stored() const { answer(StoreOutcome::Stored); }
    void discarded() const { answer(StoreOutcome::Discarded); }
    void unclaimed() const { answer(StoreOutcome::Unclaimed); }
    void not_stored() const { answer(StoreOutcome::NotStored); }
    void already_stored() const { answer(StoreOutcome::AlreadyStored); }
    void answer(StoreOutcome outcome) const {
        if (token_) token_->state->answer(outcome);
    }
    // Whether anyone waits for this answer.
    bool expected() const { return static_cast<bool>(token_); }

private:
    friend std::pair<ResultAck, class ResultAckWaiter> make_result_ack();
    explicit ResultAck(std::shared_ptr<detail::AckToken> token) : token_(std::move(token)) {}
    std::shared_ptr<detail::AckToken> token_;
};

class ResultAckWaiter {
public:
    // The answer; Cancelled when the waiting task is aborted.
    asio::awaitable<std::expected<StoreOutcome, async::AsyncError>> wait();
    // The same within `limit`: nullopt when no answer came in that time (a later one still counts
    // for answered()).
    asio::awaitable<std::expected<std::optional<StoreOutcome>, async::AsyncError>> wait_for(util::Clock::Duration limit,
                                                                                            const util::Clock& clock);
    // The answer if one has come.
    std::optional<StoreOutcome> answered() const { return state_->get(); }
    // Whether the NotStored answer came from the result being dropped unanswered (not from a
    // receiver that said so).
    bool dropped() const { return state_->dropped(); }

private:
    friend std::pair<ResultAck, ResultAckWaiter> make_result_ack();
    explicit ResultAckWaiter(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::AckState> state_;
};

inline std::pair<ResultAck, ResultAckWaiter> make_result_ack() {
    auto state = std::make_shared<detail::AckState>();
    return {ResultAck(std::make_shared<detail::AckToken>(state)), ResultAckWaiter(state)};
}

struct DeviceResult {
    util::Uuid result_id;
    std::string device_id;
    std::optional<std::string> patient_ref;   // field 3000
    std::optional<std::string> patient_svnr;  // field 3105
    std::optional<records::PatientMatch> patient_match;  // 3101/3102/3103, only when all three are there
    std::vector<records::Measurement> values;
    std::vector<std::filesystem::path> attachments;  // spool copies, in reference order
    std::vector<std::string> notes;                  // German, one per attachment not taken
    // What identifies the source file across restarts: a digest of its name, last-write time and
    // bytes (see the import). Empty for records not read from a file.
    std::optional<std::string> source_digest;
    ResultAck ack;
};

}  // namespace proxy_core::connectors
