#include "proxy_core/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "engine_test_util.hpp"
#include "proxy_core/async/select.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/temp_dir.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using namespace std::chrono_literals;
using fake_cloud::Answer;
using util::Uuid;

namespace {

// A cloud link that asks the cloud for its jobs, reports the list and waits a moment, until told
// to stop: enough of a link to see that the engine runs one per account and stops it. (The bodies
// are free coroutines behind plain lambdas, see async/task.hpp.)
asio::awaitable<void> poll_jobs(std::shared_ptr<http::Client> http, cloud::LinkInputs in, async::WakeSignal link_wake,
                                async::Event stop) {
    while (!stop.is_set()) {
        http::Request request;
        request.url = in.base_url + fake_cloud::resource_path("jobs");
        request.timeout = 120s;  // longer than the engine's stop limit: a hang must be cut off by it
        request.bearer("zugang");
        auto answer = co_await http->send(std::move(request));
        (void)answer;
        cloud::LinkEvent event{in.tenant_id, cloud::LinkEvent::OpenList{}};
        (void)co_await in.events.send(std::move(event));
        async::Selector selector;
        auto pause = async::Deadline::after(util::system_clock(), 20ms);
        (void)co_await selector.wait(stop, link_wake, pause);
    }
}

LinkBody polling_link(std::shared_ptr<http::Client> http) {
    return [http](cloud::LinkInputs in, async::WakeSignal link_wake, async::Event stop) {
        return poll_jobs(http, std::move(in), link_wake, stop);
    };
}

asio::awaitable<void> nothing_more() { co_return; }

// A link that reports its account revoked at once and, once told to stop, says so and lingers until
// the test lets it end: the time in which an account is torn down but its tasks still run.
struct Lingering {
    std::promise<void> told_to_stop;
    std::atomic<bool> may_end{false};
};

asio::awaitable<void> revoke_then_linger(cloud::LinkInputs in, async::Event stop, std::shared_ptr<Lingering> linger) {
    cloud::LinkEvent event{in.tenant_id, cloud::LinkEvent::Revoked{}};
    (void)co_await in.events.send(std::move(event));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop.is_set()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    linger->told_to_stop.set_value();
    while (!linger->may_end.load()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

struct Uploads {
    std::mutex mutex;
    std::vector<std::pair<std::string, Uuid>> seen;
    UploadBody body() {
        return [this](UploadRequest request) {
            std::lock_guard lock(mutex);
            seen.emplace_back(request.tenant_id, request.result_id);
            return nothing_more();
        };
    }
    bool saw(const std::string& tenant, const Uuid& id) {
        std::lock_guard lock(mutex);
        return std::find(seen.begin(), seen.end(), std::pair{tenant, id}) != seen.end();
    }
};

class EngineStart : public ::testing::Test {
protected:
    void SetUp() override {
        cloud.script("GET", fake_cloud::resource_path("me"),
                     {Answer::data({{"company", {{"uuid", "C1"}, {"name", "Praxis Eins"}}}, {"last_seen_at", 77}})});
        cloud.script("GET", fake_cloud::resource_path("jobs"), {Answer::data({{"jobs", nlohmann::json::array()}})});
        records::ConfigFile file = records::starting_config();
        file.tenants = {engine_test::tenant("A"), engine_test::tenant("B")};
        ASSERT_TRUE(config_store::write_file(*store, file));
        for (const char* name : {"export1", "import1", "export2", "import2"})
            std::filesystem::create_directories(dir / name);
    }

    EngineDevice gdt_device(const std::string& id, const std::string& n, std::vector<std::string> shared_with) {
        EngineDevice d{engine_test::device(id, std::move(shared_with)), "gdt", {true, true}};
        d.config.values =
            test_support::GdtValues(dir / ("export" + n), dir / ("import" + n)).device_id("GERAET0" + n).poll_ms(50);
        return d;
    }

    EngineBinding binding(const std::string& tenant) {
        records::TokenSet tokens{"zugang", "erneuern", 4'000'000'000, "client-1"};
        return {tenant, std::make_shared<cloud::CloudClient>(cloud.base_url(), http, tokens_store, tenant, tokens)};
    }

    EngineConfig config() {
        EngineConfig c;
        c.queue_path = dir / "queue.sqlite";
        c.spool_dir = dir / "spool";
        c.archive_dir = dir / "archiv";
        c.devices = {gdt_device("D1", "1", {"C1"}), gdt_device("D2", "2", {"C2"}),
                     EngineDevice{engine_test::device("X", {"C1"}, "unbekannt"), "unbekannt", {}}};
        c.base_url = cloud.base_url();
        c.app_version = "3.0.0";
        c.bindings = {binding("A"), binding("B")};
        c.token_store = tokens_store;
        c.config_store = store;
        auto registry = std::make_shared<DavezizorRegistry>();
        registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(dir / "spool"));
        c.registry = registry;
        c.event_log = events;
        c.link_status = std::make_shared<LinkStatusMap>();
        c.http_client = http;
        c.link = polling_link(http);
        c.upload = uploads.body();
        return c;
    }

    Engine start(EngineConfig c) {
        auto started = runtime.run(Engine::start(std::move(c)));
        if (!started) throw std::runtime_error(started.error().display());
        return std::move(*started);
    }

    test_support::TempDir dir{"engine-start"};
    fake_cloud::FakeCloud cloud;
    std::shared_ptr<http::Client> http = std::make_shared<http::Client>();
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<token_store::TokenStore> tokens_store = std::make_shared<token_store::TokenStore>(keyring);
    std::shared_ptr<config_store::ConfigStore> store = engine_test::config_store_at(dir / "config.bin");
    event_log::SharedEventLog events = event_log::make_event_log();
    Uploads uploads;
    Uuid pending{};
    Uuid open_job{};
    log::CaptureLogs logs;
    engine_test::Runtime runtime;
};

std::size_t jobs_requests(const fake_cloud::FakeCloud& cloud) {
    return cloud.count("GET", fake_cloud::resource_path("jobs"));
}

}  // namespace

TEST_F(EngineStart, RunsEveryAccountAndDeviceAndStopsThemAllAgain) {
    // A result of account A waiting for its upload since the last run.
    pending = test_support::QueueFixture(dir / "queue.sqlite").result({.tenant = "A", .device = "D1"});
    cloud.script("GET", fake_cloud::resource_path("me"),
                 {Answer::data({{"company", {{"uuid", "C1"}}}}), Answer::json(500, {{"error", "kaputt"}})});

    Engine engine = start(config());
    // A learned its company C1 and so has D1 and the unknown kind's device; B's information failed.
    const auto a = engine.hello_payloads()->get("A");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->devices.size(), 2u);
    EXPECT_EQ(a->devices[0].id, "D1");
    EXPECT_EQ(a->poll_interval_seconds, 30u);
    ASSERT_TRUE(engine.hello_payloads()->get("B"));
    EXPECT_TRUE(engine.hello_payloads()->get("B")->devices.empty());
    EXPECT_EQ(config_store::load(*store).value().tenants[0].company_uuid, "C1");

    // One link per account asks the cloud; the upload task swept A's waiting result at once.
    EXPECT_TRUE(cloud.wait_for("GET", fake_cloud::resource_path("jobs"), 4));
    EXPECT_TRUE(engine_test::eventually([&] { return uploads.saw("A", pending); }));
    // Two upload tasks, two links, two connector tasks (the unknown kind has none) and the main loop.
    EXPECT_EQ(engine.running_tasks(), 7u);

    EXPECT_EQ(engine.poll_now(), 2u);
    EXPECT_TRUE(engine.reconnect("B"));
    EXPECT_FALSE(engine.reconnect("X"));
    const Uuid extra = Uuid::new_v4();
    EXPECT_TRUE(engine.queue_upload("B", extra));
    EXPECT_FALSE(engine.queue_upload("X", extra));
    EXPECT_TRUE(engine_test::eventually([&] { return uploads.saw("B", extra); }));
    engine.set_poll_interval(90);
    EXPECT_EQ(engine.hello_payloads()->get("B")->poll_interval_seconds, 90u);

    runtime.run(engine.stop());
    EXPECT_EQ(engine.running_tasks(), 0u);
    bool started = false, ended = false;
    for (const auto& e : logs.events()) {
        if (e.message == "Engine gestartet") {
            started = true;
            EXPECT_EQ(e.field("devices")->text(), "3");
            EXPECT_EQ(e.field("bindings")->text(), "2");
            EXPECT_EQ(e.span_names(), std::vector<std::string>{"engine.start"});
        }
        if (e.message == "Engine beendet") ended = true;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(ended);

    // A second engine on the same folders starts and stops just the same: nothing of the first is left.
    Engine again = start(config());
    EXPECT_EQ(again.running_tasks(), 7u);
    runtime.run(again.stop());
    EXPECT_EQ(again.running_tasks(), 0u);
}

TEST_F(EngineStart, StopCutsOffALinkHangingInARequestAtTheLimitAndNothingFollows) {
    cloud.script("GET", fake_cloud::resource_path("jobs"), {Answer::hang()});
    EngineConfig c = config();
    c.bindings = {binding("A")};
    Engine engine = start(std::move(c));
    ASSERT_TRUE(cloud.wait_for("GET", fake_cloud::resource_path("jobs"), 1));

    const auto before = std::chrono::steady_clock::now();
    runtime.run(engine.stop());
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(engine.running_tasks(), 0u);
    // The orderly stop waits 5 s for the hanging link, then everything is aborted; the request's own
    // limit (120 s) never comes into it. The upper bound leaves room for a loaded machine.
    EXPECT_GE(took, kStopLimit);
    EXPECT_LT(took, kStopLimit + 10s);

    const std::size_t asked = jobs_requests(cloud);
    cloud.release();
    std::this_thread::sleep_for(200ms);  // room for a request that should not come
    EXPECT_EQ(jobs_requests(cloud), asked);
}

TEST_F(EngineStart, AQueueThatCannotBeOpenedFailsTheStartBeforeAnyTask) {
    EngineConfig c = config();
    std::filesystem::create_directories(dir / "queue-is-a-dir");
    c.queue_path = dir / "queue-is-a-dir";
    auto started = runtime.run(Engine::start(std::move(c)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), EngineError::QueueOpen);
    EXPECT_TRUE(started.error().display().starts_with("Queue-DB konnte nicht geöffnet werden: "));
    EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST_F(EngineStart, AConfigurationThatCannotBeReadFailsTheStartAndSaysSo) {
    test_support::write_file(dir / "config.bin", "VLP1 verstümmelt");
    // An open job of a bound account must not be failed as "without account".
    open_job = test_support::QueueFixture(dir / "queue.sqlite").job(records::JobStatus::Received, {.device = "D1"});
    auto started = runtime.run(Engine::start(config()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), EngineError::ConfigUnreadable);
    EXPECT_TRUE(started.error().display().starts_with("Konfiguration konnte nicht gelesen werden: "));
    const auto recorded = events->recent(10);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].code, "engine_config_unreadable");
    EXPECT_EQ(recorded[0].level, event_log::EventLevel::Warn);
    EXPECT_EQ(cloud.requests().size(), 0u);
    auto queue = queue::Queue::open(dir / "queue.sqlite").value();
    EXPECT_EQ(queue.job_by_uuid(open_job).value()->status, records::JobStatus::Received);
}

TEST_F(EngineStart, WithoutBindingsTheLoopEndsByItselfAndUnreadableTokensFailNoJob) {
    open_job = test_support::QueueFixture(dir / "queue.sqlite").job(records::JobStatus::Received, {.device = "D1"});
    keyring->set_locked(true);  // the application core's lenient read showed no bindings
    EngineConfig c = config();
    c.bindings.clear();
    Engine engine = start(std::move(c));
    // No link can send, so the loop ends with the link-event channel and stop finds nothing running.
    EXPECT_TRUE(engine_test::eventually([&] { return engine.running_tasks() == 0; }));
    runtime.run(engine.stop());
    EXPECT_EQ(engine.poll_now(), 0u);

    auto queue = queue::Queue::open(dir / "queue.sqlite").value();
    EXPECT_EQ(queue.job_by_uuid(open_job).value()->status, records::JobStatus::Received);
    bool warned = false;
    for (const auto& e : logs.events())
        if (e.message.starts_with("Offene Aufträge nicht geprüft, Bindungen nicht lesbar: ")) warned = true;
    EXPECT_TRUE(warned);
}

TEST_F(EngineStart, AnAccountTornDownRefusesUploadsAtOnceWhileItsTasksWindDown) {
    auto linger = std::make_shared<Lingering>();
    auto told = linger->told_to_stop.get_future();
    EngineConfig c = config();
    c.link = [polling = polling_link(http), linger](cloud::LinkInputs in, async::WakeSignal link_wake,
                                                    async::Event stop) {
        return in.tenant_id == "A" ? revoke_then_linger(std::move(in), stop, linger)
                                   : polling(std::move(in), link_wake, stop);
    };
    Engine engine = start(std::move(c));
    ASSERT_EQ(told.wait_for(60s), std::future_status::ready);
    // A's link has not ended yet, and its upload task still runs: A takes nothing any more.
    EXPECT_FALSE(engine.queue_upload("A", Uuid::new_v4()));
    const Uuid for_b = Uuid::new_v4();
    EXPECT_TRUE(engine.queue_upload("B", for_b));
    EXPECT_TRUE(engine_test::eventually([&] { return uploads.saw("B", for_b); }));
    linger->may_end = true;
    runtime.run(engine.stop());
    EXPECT_EQ(engine.running_tasks(), 0u);
}
