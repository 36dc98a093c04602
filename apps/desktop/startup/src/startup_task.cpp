#include "velmor_daveziz_lib/startup/startup_task.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "proxy_core/log/log.hpp"

namespace velmor_daveziz_lib::startup {

namespace {

using proxy_core::event_log::EventLevel;
using proxy_core::util::Clock;

constexpr std::string_view kLogTarget = "velmor_daveziz_lib::startup";

// Clears the flag when the step that owns it is over, however it ends.
class ClearOnExit {
public:
    explicit ClearOnExit(std::atomic<bool>& flag) : flag_(flag) {}
    ~ClearOnExit() { flag_.store(false); }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Waits until the clock reaches `deadline`; false when stop was requested first. The clock's
// changes (a test's manual clock) and the stop wake it; otherwise it sleeps until the deadline.
bool wait_until(const Clock& clock, Clock::Instant deadline, StopRequest& stop) {
    // A deadline already reached needs no subscription (monotonic time does not go back), so the
    // task counts as a waiter of a test's clock only while it really waits: the first check, due at
    // once, would otherwise pass for a wait the test may move the time behind.
    if (stop.requested()) return false;
    if (clock.monotonic() >= deadline) return true;
    while (true) {
        // Subscribed and counted before the time is read, so that a change in between still ends
        // the wait that follows.
        auto subscription = clock.on_change([&stop] { stop.wake(); });
        const auto seen = stop.wakes();
        if (stop.requested()) return false;
        if (clock.monotonic() >= deadline) return true;
        stop.wait_for(seen, clock.real_wait(deadline));
    }
}

void run_steps(const StartupSteps& steps, StopRequest& stop) {
    {
        const ClearOnExit engine_starting(steps.engine_starting);
        if (updater::apply_staged_update(steps.updates) == updater::ApplyOutcome::Restarting) return;

        steps.delete_legacy_entry();
        if (steps.discard_legacy_token()) {
            steps.updates.activities.push(EventLevel::Info, "legacy_token_discarded",
                                          "Alte Anmeldung verworfen — bitte neu verbinden");
        }

        const auto consent = steps.error_reporting_enabled();
        steps.set_error_reporting(consent.value_or(false));

        steps.restart_engine();
    }

    const Clock& clock = steps.updates.clock;
    auto next = clock.monotonic();
    while (wait_until(clock, next, stop)) {
        const auto began = clock.monotonic();
        updater::scheduled_check(steps.updates, steps.preferences);
        next = began + steps.check_period;
    }
}

}  // namespace

void StopRequest::request() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

bool StopRequest::requested() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void StopRequest::wake() {
    std::lock_guard lock(mutex_);
    ++wakes_;
    changed_.notify_all();
}

std::uint64_t StopRequest::wakes() const {
    std::lock_guard lock(mutex_);
    return wakes_;
}

void StopRequest::wait_for(std::uint64_t seen, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return stopped_ || wakes_ != seen; });
}

void run_startup_task(const StartupSteps& steps, StopRequest& stop) {
    try {
        run_steps(steps, stop);
    } catch (const std::exception& e) {
        VELMOR_LOG_ERROR(kLogTarget, "Start-Aufgabe abgebrochen", {"error", std::string_view(e.what())});
    } catch (...) {
        VELMOR_LOG_ERROR(kLogTarget, "Start-Aufgabe abgebrochen");
    }
}

}  // namespace velmor_daveziz_lib::startup
