#include "velmor_daveziz_lib/startup/startup_task.hpp"

#include <algorithm>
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

// How often a wait looks at the stop request. It looks itself rather than through a stop callback
// (condition_variable_any's wait with a stop token registers one): when a stop request runs the
// callback on its thread while the waiting thread removes it, libstdc++ 12 lets the remover wait
// for the callback's end with an atomic wait, and where the system has no futex (Windows, with
// mingw-w64) that wait can miss its wake-up: the task then never ends and the stop never returns.
constexpr std::chrono::milliseconds kStopLook{100};

// Waits until the clock reaches `deadline`; false when stop was requested first.
bool wait_until(const Clock& clock, Clock::Instant deadline, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable changed;
    bool moved = false;
    while (true) {
        // Subscribed before the time is read, so that a change in between still wakes the wait.
        auto subscription = clock.on_change([&] {
            std::lock_guard lock(mutex);
            moved = true;
            changed.notify_all();
        });
        if (stop.stop_requested()) return false;
        if (clock.monotonic() >= deadline) return true;
        std::unique_lock lock(mutex);
        const auto wait = std::min(clock.real_wait(deadline),
                                   std::chrono::duration_cast<decltype(clock.real_wait(deadline))>(kStopLook));
        changed.wait_for(lock, wait, [&] { return moved; });
        moved = false;
    }
}

void run_steps(const StartupSteps& steps, const std::stop_token& stop) {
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

void run_startup_task(const StartupSteps& steps, std::stop_token stop) {
    try {
        run_steps(steps, stop);
    } catch (const std::exception& e) {
        VELMOR_LOG_ERROR(kLogTarget, "Start-Aufgabe abgebrochen", {"error", std::string_view(e.what())});
    } catch (...) {
        VELMOR_LOG_ERROR(kLogTarget, "Start-Aufgabe abgebrochen");
    }
}

}  // namespace velmor_daveziz_lib::startup
