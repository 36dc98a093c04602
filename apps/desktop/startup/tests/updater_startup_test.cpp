// The start-up task's order, traced against a recording engine, a real token store over the
// in-memory credential store, and the local update server; time moves on a manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/platform/credential_store.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "update_fixture.hpp"
#include "velmor_daveziz_lib/startup/startup_task.hpp"

namespace {

using namespace velmor_daveziz_lib::updater;
using proxy_core::event_log::EventLevel;
using update_test::Harness;
using update_test::kPatience;
using update_test::UpdateServer;
using velmor_daveziz_lib::startup::run_startup_task;
using velmor_daveziz_lib::startup::StopRequest;
using velmor_daveziz_lib::startup::StartupSteps;

// Adds to the update harness what the start-up task needs: a token store, the consent, a
// replaceable engine start and a trace of the callbacks. The task's thread writes trace and
// setting_reads while the test reads them, so both are reached under mutex. consent and engine
// have no lock and are set before the task starts.
struct Startup : Harness {
    std::shared_ptr<proxy_core::platform::MemoryCredentialStore> credentials =
        std::make_shared<proxy_core::platform::MemoryCredentialStore>();
    proxy_core::token_store::TokenStore tokens{credentials};
    std::atomic<bool> engine_starting{true};  // set by the set-up before the task starts
    std::expected<bool, std::string> consent = true;
    std::function<void()> engine = [] {};

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> trace;
    std::expected<bool, std::string> auto_update_setting = true;
    std::size_t setting_reads = 0;

    void set_auto_update(std::expected<bool, std::string> value) {
        std::lock_guard lock(mutex);
        auto_update_setting = std::move(value);
    }
    // Counts the read even when the setting is an error, so a test can wait for a tick that sends
    // no request.
    std::expected<bool, std::string> read_auto_update() {
        std::lock_guard lock(mutex);
        ++setting_reads;
        changed.notify_all();
        return auto_update_setting;
    }
    // Each tick that gets past the check flag's owner reads the setting once.
    bool wait_for_setting_reads(std::size_t n) {
        // Answers false once kPatience has passed, so a missing read fails the test instead of
        // hanging it.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return setting_reads >= n; });
    }

    // Adds the state of engine_starting at the moment of the call, so comparing the trace checks
    // the order of the steps and the flag together.
    void note(std::string step) {
        std::lock_guard lock(mutex);
        trace.push_back(std::move(step) + (engine_starting.load() ? " [starting]" : ""));
    }
    std::size_t setting_reads_now() const {
        std::lock_guard lock(mutex);
        return setting_reads;
    }
    std::vector<std::string> traced() const {
        std::lock_guard lock(mutex);
        return trace;
    }

    // The result holds references into this object and lambdas that capture it, so the Startup has
    // to outlive the task.
    StartupSteps steps() {
        return StartupSteps{
            .updates = ctx,
            .preferences = {[this] { return read_auto_update(); },
                            [] { return std::expected<std::string, std::string>("stable"); }},
            .engine_starting = engine_starting,
            .delete_legacy_entry =
                [this] {
                    // The number of requests so far shows whether the staged update was dealt with
                    // first: 1 when a package is staged, 0 when none is.
                    note("delete_legacy_entry after " + std::to_string(server.requests().size()) + " requests");
                    tokens.delete_legacy_entry();
                },
            .discard_legacy_token =
                [this] {
                    note("discard_legacy_token");
                    return tokens.discard_legacy_token();
                },
            .error_reporting_enabled =
                [this] {
                    note("error_reporting_enabled");
                    return consent;
                },
            .set_error_reporting = [this](bool on) { note(on ? "set_error_reporting on" : "set_error_reporting off"); },
            .restart_engine =
                [this] {
                    // Noted before the engine function runs, so the step is in the trace even if
                    // that function throws.
                    note("restart_engine");
                    engine();
                },
        };
    }

    bool wait_for_requests(std::size_t n) { return server.wait_for_requests(n); }
};

// The task on a thread of its own, stopped and joined at the latest when the test ends.
class RunningTask {
public:
    // The thread keeps steps by reference, so the caller's object has to live until the join; the
    // tests declare it before the task for that reason.
    explicit RunningTask(const StartupSteps& steps) : thread_([&steps, this] { run_startup_task(steps, stop_); }) {}
    ~RunningTask() { stop(); }
    RunningTask(const RunningTask&) = delete;
    RunningTask& operator=(const RunningTask&) = delete;

    // Can be called again, as the destructor does after an explicit stop: the request changes
    // nothing more and a joined thread is no longer joinable.
    void stop() {
        stop_.request();
        if (thread_.joinable()) thread_.join();
    }

private:
    // Declared before thread_, so it exists when the thread starts to use it.
    StopRequest stop_;
    std::thread thread_;
};

TEST(StartupTask, RunsItsStepsInOrderThenChecksPeriodically) {
    Startup s;
    s.stage("1.2.0", "paket");
    // This answer confirms nothing about the staged 1.2.0, so the package stays in place and the
    // task goes on to its other steps instead of restarting.
    s.server.answer(UpdateServer::manifest_path("stable"), {204, ""});
    // This entry has to vanish without the notice to reconnect; the next test uses the entry that
    // brings the notice.
    s.credentials->put(proxy_core::platform::kCredentialService, "installation-token", "alt");
    s.engine = [&s] {
        // What the engine start does: starting while it runs, cleared after, its activity.
        s.engine_starting = true;
        s.activities.push(EventLevel::Info, "engine_started", "Engine gestartet");
        s.engine_starting = false;
    };
    const auto steps = s.steps();
    RunningTask task(steps);

    ASSERT_TRUE(s.wait_for_requests(2));  // the start's question, then the first periodic check at once
    // A waiter on the manual clock means the task is back in its wait, so the first check is over
    // and the values compared below are settled.
    ASSERT_TRUE(s.clock.wait_for_waiters(1, kPatience));
    EXPECT_EQ(s.traced(), (std::vector<std::string>{
                              "delete_legacy_entry after 1 requests [starting]",
                              "discard_legacy_token [starting]",
                              "error_reporting_enabled [starting]",
                              "set_error_reporting on [starting]",
                              "restart_engine [starting]",
                          }));
    EXPECT_FALSE(s.engine_starting.load());
    EXPECT_FALSE(s.credentials->peek(proxy_core::platform::kCredentialService, "installation-token"));
    EXPECT_EQ(s.recorded(),
              (std::vector<std::string>{
                  "update_apply_skipped: Abgelegtes Update 1.2.0 bleibt liegen: der Endpunkt gibt keine Auskunft",
                  "engine_started: Engine gestartet",
              }));
    EXPECT_EQ(s.status.get(), (UpdateStatus{UpdateState::Ready, "1.2.0", std::nullopt}));

    // The next check falls due one period later, on the manual clock.
    s.server.offer("stable", "1.3.0", "paket-1.3.0", s.key.sign("paket-1.3.0"));
    // Exactly one period. The first check began at the manual time at which the task now waits, so
    // the next one is due at that time plus 21,600 s and this step just reaches it.
    s.clock.advance(std::chrono::seconds(21'600));
    ASSERT_TRUE(s.wait_for_requests(4));  // manifest and package
    ASSERT_TRUE(s.clock.wait_for_waiters(1, kPatience));
    EXPECT_EQ(s.recorded().back(), "update_staged: Update 1.3.0 liegt bereit und wird beim nächsten Start eingespielt");
    task.stop();
}

TEST(StartupTask, LegacyTokenIsDiscardedAndUnreadableConsentSwitchesReportsOff) {
    Startup s;
    s.server.answer(UpdateServer::manifest_path("stable"), {204, ""});
    // This entry makes discard_legacy_token answer true, which leads to the one activity expected
    // below.
    s.credentials->put(proxy_core::platform::kCredentialService, "token-set", "ein Token im alten Format");
    // An error instead of a value: the task reads it with value_or(false), so reports are switched
    // off.
    s.consent = std::unexpected(std::string("I/O-Fehler: kaputt"));
    const auto steps = s.steps();
    RunningTask task(steps);
    ASSERT_TRUE(s.wait_for_requests(1));  // nothing staged: only the periodic check asks
    ASSERT_TRUE(s.clock.wait_for_waiters(1, kPatience));
    EXPECT_EQ(s.traced()[0], "delete_legacy_entry after 0 requests [starting]");
    // Index 3 is the fourth step, after the two credential steps and the reading of the consent.
    EXPECT_EQ(s.traced()[3], "set_error_reporting off [starting]");
    EXPECT_EQ(s.recorded(),
              std::vector<std::string>{"legacy_token_discarded: Alte Anmeldung verworfen — bitte neu verbinden"});
    EXPECT_TRUE(s.tokens.bindings().empty());
    EXPECT_FALSE(s.engine_starting.load());  // no binding: nothing started, the flag cleared all the same
    EXPECT_EQ(s.status.get(), UpdateStatus{});
}

TEST(StartupTask, BusyAndUnreadableTicksAreSkippedSilently) {
    Startup s;
    s.server.answer(UpdateServer::manifest_path("stable"), {204, ""});
    // While this flag is set a tick ends before it reads the setting or asks the server, yet the
    // next one is still scheduled a period later.
    s.check_running = true;  // the update-now command is checking
    const auto steps = s.steps();
    RunningTask task(steps);
    ASSERT_TRUE(s.clock.wait_for_waiters(1, kPatience));  // the first tick has passed
    EXPECT_TRUE(s.server.requests().empty());

    s.check_running = false;
    s.set_auto_update(std::unexpected(std::string("JSON-Fehler: x")));
    // Taken before the clock moves, so the wait below is for one read more than now, however many
    // came earlier.
    const std::size_t reads = s.setting_reads_now();
    s.clock.advance(std::chrono::seconds(21'600));
    // The read is the sign that this tick ran, since an unreadable setting leads to no request
    // that could be waited for.
    ASSERT_TRUE(s.wait_for_setting_reads(reads + 1));
    ASSERT_TRUE(s.clock.wait_for_waiters(1, kPatience));
    EXPECT_TRUE(s.server.requests().empty());

    // Switching automatic updates off does not stop the question to the server: this tick still
    // sends one request.
    s.set_auto_update(false);
    s.clock.advance(std::chrono::seconds(21'600));
    ASSERT_TRUE(s.wait_for_requests(1));
    // Joins the thread before the final counts, so no later step can change them.
    task.stop();
    EXPECT_TRUE(s.recorded().empty());
    EXPECT_EQ(s.server.requests().size(), 1u);
}

TEST(StartupTask, AnInstalledUpdateEndsTheTaskBeforeAnyOtherStep) {
    Startup s;
    s.stage("1.2.0", "paket");
    // The offer matches the staged version, its bytes and its signature, so the first step
    // installs the package and asks for a restart.
    s.server.offer("stable", "1.2.0", "paket", s.key.sign("paket"));
    std::thread task([steps = s.steps()] {
        // Nobody requests this stop, so the join below returns only if the task ends by itself.
        StopRequest never;
        run_startup_task(steps, never);
    });
    task.join();  // returns by itself
    EXPECT_EQ(s.installer.calls().size(), 1u);
    EXPECT_EQ(s.restarts.load(), 1);
    EXPECT_TRUE(s.traced().empty());
    // The one request belongs to the staged update; a periodic check would have added another.
    EXPECT_EQ(s.server.requests().size(), 1u);
}

TEST(StartupTask, AFailingEngineStartStillClearsTheStartingFlag) {
    Startup s;
    // The exception leaves run_steps through ClearOnExit, which clears the flag during unwinding,
    // and is then caught in run_startup_task.
    s.engine = [] { throw std::runtime_error("kaputt"); };
    std::thread task([steps = s.steps()] {
        StopRequest never;
        run_startup_task(steps, never);
    });
    task.join();  // the failure ended the task, not the program
    EXPECT_FALSE(s.engine_starting.load());
    // Nothing was staged, and the exception came before the first periodic check, so the server
    // was not asked at all.
    EXPECT_TRUE(s.server.requests().empty());
}

}  // namespace
