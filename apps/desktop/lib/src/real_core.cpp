/*
 * Builds the application core around one io_context that four worker threads run. Commands and
 * engine coroutines go to that context, while the start-up task has a plain thread of its own and
 * may therefore block. Where such a thread needs the engine, it spawns a coroutine on the context
 * and waits on a promise that the completion handler fulfils. The application state is shared by
 * the command context, the start-up steps and the engine restart. Teardown depends on order:
 * start-up thread, engine, then workers.
 */
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <pthread.h>

#include <future>
#include <thread>
#include <vector>

#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/app_core/diagnostics.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"
#include "velmor_daveziz_lib/app_core/settings.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/lib/lib.hpp"
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"
#include "velmor_daveziz_lib/startup/startup_task.hpp"
#include "velmor_daveziz_lib/updater/installer.hpp"
#include "velmor_daveziz_lib/updater/updater.hpp"

namespace velmor_daveziz_lib::lib {

namespace {

// A few worker threads run every command task and the engine; blocking work goes to the
// blocking pool.
constexpr int kWorkerThreads = 4;
// How long the exit waits for the engine's stop (which limits itself to a few seconds).
constexpr std::chrono::seconds kExitStopLimit{15};

// Named so that a look at the process's threads (top -H, /proc/PID/task) tells them apart.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

class RealCore final : public Core {
public:
    // update_settings_ is declared before installer_, so it is already filled when the fallback
    // installer takes its key from it. Swapping the two members would read the key before it is
    // constructed.
    RealCore(const SetupContext& setup, state::Services services, UpdateOptions updates)
        : state_(std::make_shared<state::AppState>(setup.data_dir, setup.logs_dir, setup.version, std::move(services))),
          update_settings_(std::move(updates.settings)),
          installer_(updates.installer ? std::move(updates.installer)
                                       : std::make_unique<updater::ProgramFileInstaller>(platform::program_file(),
                                                                                         update_settings_.update_key)),
          restart_(setup.services.restart) {
        // The work guard keeps run() from returning while the context has nothing to do, so the
        // workers can start before the first command exists.
        for (int i = 0; i < kWorkerThreads; ++i) {
            workers_.emplace_back([this] {
                name_this_thread("velmor-worker");
                io_.run();
            });
        }
        // The command context shares the state but only borrows the installer, which this core
        // owns.
        auto context = std::make_shared<commands::Context>(commands::Context{
            .state = state_,
            .shell = commands::Shell{.autostart = setup.services.autostart,
                                     .opener = setup.services.opener,
                                     .installer = installer_.get(),
                                     .restart = setup.services.restart},
            .executor = io_.get_executor(),
        });
        dispatcher_ = std::make_unique<commands::Dispatcher>(std::move(context));
    }

    // The start-up thread has to end first: its engine restart needs running workers and works on
    // the same slot that is emptied below.
    ~RealCore() override {
        // Asks the start-up task to stop and waits for it.
        startup_stop_.request();
        if (startup_.joinable()) startup_.join();
        if (auto engine = state_->engine_slot->take()) {
            // Shared with the handler because the wait may give up after 15 seconds; a stop that
            // completes later must still find a live promise. The handler ignores the exception,
            // so a failed stop ends the wait too.
            auto stopped = std::make_shared<std::promise<void>>();
            asio::co_spawn(io_, stop_engine(std::move(engine)),
                           [stopped](std::exception_ptr) { stopped->set_value(); });
            stopped->get_future().wait_for(kExitStopLimit);
        }
        // Releasing the guard alone would let run() go on until all pending work is done. stop()
        // makes the workers return without it, for instance when the engine's stop has outlasted
        // its limit.
        work_.reset();
        io_.stop();
        for (auto& worker : workers_) worker.join();
    }

    proxy_core::event_log::EventLog& activities() override { return *state_->event_log_handle; }

    void attach_error_reporting() override {
        state_->event_log_handle->set_listener(sentry_report::event_log_listener(state_->config_handle));
    }

    void set_engine_starting(bool starting) override { state_->engine_starting->store(starting); }

    void spawn_startup_task() override {
        // Call this at most once per core: assigning to a std::thread that is still joinable ends
        // the process through std::terminate.
        startup_ = std::thread([this] {
            name_this_thread("velmor-startup");
            state::AppState& s = *state_;
            updater::Context updates{
                .data_dir = s.data_dir,
                .app_version = s.app_version,
                .activities = *s.event_log_handle,
                .status = s.update_status,
                .check_running = s.update_check_running,
                .installer = *installer_,
                .restart = [this] { restart_(); },
                .settings = update_settings_,
            };
            auto tokens = s.token_store;
            const startup::StartupSteps steps{
                .updates = updates,
                .preferences =
                    updater::UpdatePreferences{
                        .auto_update = [this] { return app_core::auto_update(state_->core()); },
                        .update_channel = [this] { return app_core::update_channel(state_->core()); },
                    },
                .engine_starting = *s.engine_starting,
                .delete_legacy_entry =
                    [tokens] {
                        // Without a token store this step does nothing and the discard step
                        // answers false.
                        if (tokens) tokens->delete_legacy_entry();
                    },
                .discard_legacy_token = [tokens] { return tokens && tokens->discard_legacy_token(); },
                .error_reporting_enabled = [this] { return app_core::error_reporting_enabled(state_->core()); },
                .set_error_reporting = [](bool enabled) { sentry_report::set_enabled(enabled); },
                .restart_engine = [this] { restart_engine_blocking(); },
            };
            startup::run_startup_task(steps, startup_stop_);
        });
    }

    bridge::Dispatcher& dispatcher() override { return *dispatcher_; }

private:
    // The coroutine owns the engine, so the engine stays alive during the stop even if the
    // destructor has given up waiting.
    static asio::awaitable<void> stop_engine(std::unique_ptr<state::RunningEngine> engine) { co_await engine->stop(); }

    // The state comes in by value so that the coroutine frame keeps it alive across suspensions; a
    // reference could dangle.
    static asio::awaitable<void> restart(std::shared_ptr<state::AppState> s) {
        const state::AppCore core = s->core();
        co_await app_core::restart_engine(core, *s->engine_slot);
    }

    // The start-up task runs on a plain thread; it waits for the restart on the runtime.
    void restart_engine_blocking() {
        // Never call this from a worker: it blocks its thread until another one has finished the
        // restart. An exception is logged and still fulfils the promise, so the start-up task
        // carries on after a failed restart.
        auto done = std::make_shared<std::promise<void>>();
        asio::co_spawn(io_, restart(state_), [done](std::exception_ptr error) {
            if (error) VELMOR_LOG_ERROR(kTarget, "Engine-Neustart beim Programmstart abgebrochen");
            done->set_value();
        });
        done->get_future().wait();
    }

    std::shared_ptr<state::AppState> state_;
    updater::Settings update_settings_;
    std::unique_ptr<updater::Installer> installer_;
    std::function<platform::PlatformError()> restart_;
    // Declared before the guard and the threads, and so destroyed after them.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> workers_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
    startup::StopRequest startup_stop_;
    std::thread startup_;
};

}  // namespace

std::unique_ptr<Core> real_core(const SetupContext& context, state::Services services, UpdateOptions updates) {
    return std::make_unique<RealCore>(context, std::move(services), std::move(updates));
}

}  // namespace velmor_daveziz_lib::lib
