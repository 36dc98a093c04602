// The start-up task: the one background task the set-up starts, so that the window is usable at
// once while the work that may wait on the network, the credential store or the engine is done.
//
// Strictly in this order, each step after the previous one ended and none stopping the task:
//   1. the staged update (updater::apply_staged_update, its check limited to 10 s); a successful
//      installation restarts the program and the task ends there;
//   2. credential entries of earlier versions: delete_legacy_entry, then discard_legacy_token,
//      and "Alte Anmeldung verworfen — bitte neu verbinden" (legacy_token_discarded) when that
//      answered true;
//   3. the stored consent to error reports, passed on; an unreadable setting switches them off;
//   4. restart_engine (it sets and clears engine_starting itself and records its activities);
//      whatever happens before or inside it, engine_starting is false once step 4 is over, so the
//      front end never shows an engine starting forever;
//   5. an update check every `check_period` (21,600 s), the first at once, each through
//      updater::scheduled_check (15 s limit); a tick while the update-now command checks is
//      skipped. Ticks missed while the task was busy or the machine slept are not caught up: the
//      next check is one period after the previous one began, or at once when that lies past.
//
// The task runs on a thread of its own (its steps block) until `stop` is requested (the program's
// end, and tests); between checks it sleeps until the next one is due, and a stop request wakes it
// at once. An exception from a step ends the task, never the program.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "velmor_daveziz_lib/updater/updater.hpp"

namespace velmor_daveziz_lib::startup {

inline constexpr std::chrono::seconds kUpdateCheckPeriod{21'600};

struct StartupSteps {
    updater::Context& updates;
    updater::UpdatePreferences preferences;
    std::atomic<bool>& engine_starting;
    std::function<void()> delete_legacy_entry;
    std::function<bool()> discard_legacy_token;
    std::function<std::expected<bool, std::string>()> error_reporting_enabled;
    std::function<void(bool)> set_error_reporting;
    std::function<void()> restart_engine;
    std::chrono::seconds check_period = kUpdateCheckPeriod;
};

// The stop of the start-up task. The task's waits sleep on it, so a request wakes them at once
// without a stop callback: libstdc++ 12 can leave a thread that removes a std::stop_callback while
// another runs it waiting for ever where there is no futex (mingw-w64 on Windows).
class StopRequest {
public:
    void request();
    bool requested() const;

    // Ends a wait_for that began after `wakes()` was read: for changes of the task's clock.
    void wake();
    std::uint64_t wakes() const;
    // Returns on a request, on a wake after `seen`, or when `limit` has passed.
    void wait_for(std::uint64_t seen, std::chrono::nanoseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    std::uint64_t wakes_ = 0;
};

void run_startup_task(const StartupSteps& steps, StopRequest& stop);

}  // namespace velmor_daveziz_lib::startup
