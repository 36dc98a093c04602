// A program without a window for command tests: the real state and dispatcher in a temporary data
// directory, the in-memory credential store, the fake cloud, and a recording engine factory.
#pragma once

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/temp_dir.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands::testing {

// Every engine the factory started; how many still run.
struct EngineRecord {
    // The engines write the record from the io threads while tests read it on their own thread, so
    // the engine, the factory and live_engines() take this lock first.
    std::mutex mutex;
    // Counts successful starts only and never goes down; a start refused through fail_with is not
    // counted.
    int started = 0;
    // Goes up with each successful start and down once per engine, at its first stop or, failing
    // that, in its destructor.
    int live = 0;
    // One entry per successful start, holding the tenant ids in the order of the config's
    // bindings; devices_per_start has its entry at the same index.
    std::vector<std::vector<std::string>> tenants_per_start;
    std::vector<std::vector<std::string>> devices_per_start;
    std::vector<std::uint64_t> poll_intervals;
    // While set, every start answers with this text as its error and leaves the counters and lists
    // alone; it is not cleared after use.
    std::optional<std::string> fail_with;
};

// Stands in for a running engine without running tasks of its own. It knows only the tenants it
// was started with and shares the record with the factory, so the counts outlive the engine.
class RecordingEngine final : public state::RunningEngine {
public:
    RecordingEngine(std::shared_ptr<EngineRecord> record, std::vector<std::string> tenants)
        : record_(std::move(record)), tenants_(std::move(tenants)) {}
    ~RecordingEngine() override {
        // An engine dropped without stop would leave its tasks running.
        EXPECT_TRUE(stopped_) << "engine dropped without stop";
        // Corrects the count even after the failed expectation, so that live does not stay one too
        // high.
        if (!stopped_) {
            std::lock_guard lock(record_->mutex);
            --record_->live;
        }
    }
    // A second stop changes nothing, because the count drops only while stopped_ is still false.
    // The lock may be held here since the body never suspends.
    asio::awaitable<void> stop() override {
        std::lock_guard lock(record_->mutex);
        if (!stopped_) --record_->live;
        stopped_ = true;
        co_return;
    }
    // Answers the number of tenants given at start and polls nothing.
    std::size_t poll_now() override { return tenants_.size(); }
    bool reconnect(std::string_view tenant_id) override {
        return std::find(tenants_.begin(), tenants_.end(), tenant_id) != tenants_.end();
    }
    void set_poll_interval(std::uint64_t seconds) override {
        std::lock_guard lock(record_->mutex);
        record_->poll_intervals.push_back(seconds);
    }
    bool queue_upload(std::string_view, const proxy_core::util::Uuid&) override { return false; }

private:
    std::shared_ptr<EngineRecord> record_;
    std::vector<std::string> tenants_;
    bool stopped_ = false;
};

// Makes recording engines that all write to one record. The lists are filled before the engine is
// handed out, so a test that sees the engine also sees its start.
class RecordingFactory final : public state::IEngineFactory {
public:
    std::shared_ptr<EngineRecord> record = std::make_shared<EngineRecord>();

    asio::awaitable<std::expected<std::unique_ptr<state::RunningEngine>, std::string>> start(
        proxy_core::engine::EngineConfig config) override {
        // A start takes a moment, so that overlapping starts really overlap.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        // The mutex is taken only after this wait: a lock held across a suspension could be
        // released on another thread.
        co_await pause.async_wait(asio::use_awaitable);
        std::vector<std::string> tenants;
        for (const auto& binding : config.bindings) tenants.push_back(binding.tenant_id);
        std::vector<std::string> devices;
        for (const auto& device : config.devices) devices.push_back(device.config.id);
        std::lock_guard lock(record->mutex);
        // Read after the pause, so a text set while a start is still waiting makes that start fail
        // too.
        if (record->fail_with) co_return std::unexpected(*record->fail_with);
        ++record->started;
        ++record->live;
        record->tenants_per_start.push_back(tenants);
        record->devices_per_start.push_back(devices);
        // The ids can be moved out here only because the record got its copy above.
        co_return std::make_unique<RecordingEngine>(record, std::move(tenants));
    }
};

// Tests derive from this class and run commands by name through the real dispatcher. call() waits
// for one outcome, while ok() and fails() also check which kind it was; start() leaves the waiting
// to the test, for overlapping calls.
class CommandFixture : public ::testing::Test {
protected:
    // With a factory of its own, a test gets no counts from engines() or live_engines(), since
    // those read recording_ alone.
    explicit CommandFixture(std::shared_ptr<state::IEngineFactory> engines = nullptr)
        : recording_(std::make_shared<RecordingFactory>()) {
        std::filesystem::create_directories(dir / "data/logs");
        state = std::make_shared<state::AppState>(dir / "data", dir / "data/logs", "1.0.0",
                                                  state::Services{.credentials = credentials,
                                                                  .engines = engines ? engines : recording_,
                                                                  .http = nullptr,
                                                                  .base_url = cloud.base_url()});
        // Four threads serve one context, so coroutines of different calls can truly run in
        // parallel; work_ keeps run() from returning while nothing is queued.
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
        context = std::make_shared<Context>(Context{state, Shell{}, io_.get_executor()});
        dispatcher = std::make_unique<Dispatcher>(context);
    }

    // The order matters: the engine's stop needs the io threads, so it comes before the context is
    // stopped, and the threads must be joined before their members are destroyed, or std::thread
    // ends the program.
    ~CommandFixture() override {
        // Stop what still runs, as the program's exit would.
        if (auto engine = state->engine_slot->take()) {
            std::promise<void> stopped;
            asio::co_spawn(
                io_, [&]() -> asio::awaitable<void> { co_await engine->stop(); },
                [&](std::exception_ptr) { stopped.set_value(); });
            stopped.get_future().wait_for(std::chrono::seconds(60));
        }
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Starts a call and answers a future of its outcome; none when the name was not found.
    std::optional<std::shared_future<Outcome>> start(std::string_view cmd,
                                                     nlohmann::json args = nlohmann::json::object()) {
        // Shared with the reply, which may be called long after this method has returned.
        auto promise = std::make_shared<std::promise<Outcome>>();
        std::shared_future<Outcome> future = promise->get_future().share();
        if (!dispatcher->dispatch(cmd, args,
                                  bridge::Reply([promise](Outcome o) { promise->set_value(std::move(o)); }))) {
            return std::nullopt;
        }
        return future;
    }

    // The call's outcome; fails the test when it is not found or never answers.
    Outcome call(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
        auto future = start(cmd, std::move(args));
        if (!future) return std::unexpected("Command " + std::string(cmd) + " not found");
        if (future->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << cmd << " never answered";
            return std::unexpected(std::string("no answer"));
        }
        return future->get();
    }

    // Answers the parsed JSON. A failed call also gives null, like a command without a value, but
    // it is recorded as a test failure.
    nlohmann::json ok(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
        const Outcome outcome = call(cmd, std::move(args));
        if (!outcome) {
            ADD_FAILURE() << cmd << " failed: " << outcome.error();
            return nullptr;
        }
        return nlohmann::json::parse(*outcome);
    }

    std::string fails(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
        const Outcome outcome = call(cmd, std::move(args));
        if (outcome) {
            ADD_FAILURE() << cmd << " answered " << *outcome;
            return {};
        }
        return outcome.error();
    }

    // A stored binding and its account record.
    void bind(const std::string& tenant_id, std::optional<std::string> company = std::nullopt) {
        proxy_core::records::TokenSet tokens{.access_token = "access-" + tenant_id,
                                             .refresh_token = "refresh-" + tenant_id,
                                             .expires_at = 4'000'000'000,
                                             .device_client_id = std::nullopt};
        // A failed assertion leaves only bind(), not the test that called it.
        ASSERT_TRUE(state->token_store->upsert_binding(tenant_id, tokens));
        proxy_core::records::TenantRecord record;
        record.tenant_id = tenant_id;
        record.company_uuid = std::move(company);
        // Appends without looking for the id, so binding the same tenant twice stores two records.
        ASSERT_TRUE(proxy_core::config_store::update(
            *state->config_handle, [&](proxy_core::records::ConfigFile& f) { f.tenants.push_back(record); }));
    }

    proxy_core::records::ConfigFile config() {
        // Loads anew at each call, so it shows what the commands have stored so far.
        auto file = proxy_core::config_store::load(*state->config_handle);
        EXPECT_TRUE(file) << file.error().display();
        return file ? *file : proxy_core::records::ConfigFile{};
    }

    std::vector<std::string> codes() {
        std::vector<std::string> out;
        for (const auto& e : state->event_log_handle->recent(500)) out.push_back(e.code);
        return out;
    }

    std::filesystem::path config_path() const { return dir / "data/config.bin"; }

    // Hands out the record unlocked; a caller that reads it while engines may run must take its
    // mutex.
    EngineRecord& engines() { return *recording_->record; }
    int live_engines() {
        std::lock_guard lock(engines().mutex);
        return engines().live;
    }

    // Members are destroyed in reverse order, so the state goes before the cloud and the folder it
    // was built with.
    test_support::TempDir dir;
    fake_cloud::FakeCloud cloud;
    std::shared_ptr<proxy_core::platform::MemoryCredentialStore> credentials =
        std::make_shared<proxy_core::platform::MemoryCredentialStore>();
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<Context> context;
    std::unique_ptr<Dispatcher> dispatcher;

private:
    std::shared_ptr<RecordingFactory> recording_;
    // Declared below the state, so coroutines left unfinished are destroyed with the context while
    // the state still exists.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

}  // namespace velmor_daveziz_lib::commands::testing
