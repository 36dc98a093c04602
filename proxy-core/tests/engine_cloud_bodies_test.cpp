#include "proxy_core/engine/cloud_bodies.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine_test_util.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/temp_dir.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using namespace std::chrono_literals;
using fake_cloud::Answer;
using fake_cloud::resource_path;
using util::Uuid;

namespace {

const std::string kJob = "00000000-0000-4000-8000-0000000000a1";

// An engine with its default cloud side against the fake cloud: one account, no devices.
class EngineWithCloudBodies : public ::testing::Test {
protected:
    void SetUp() override {
        cloud.script("GET", resource_path("me"), {Answer::data({{"company", {{"uuid", "C1"}}}})});
        cloud.script("POST", resource_path("hello"), {Answer::data({{"ok", true}})});
        nlohmann::json jobs = nlohmann::json::array();
        jobs.push_back({{"job_id", kJob}, {"payload", {{"type", "lab_x"}}}});
        cloud.script("GET", resource_path("jobs"), {Answer::data({{"jobs", jobs}})});
        cloud.script("POST", resource_path("jobs/" + kJob + "/status"), {Answer::data({{"ok", true}})});
        records::ConfigFile file = records::starting_config();
        file.tenants = {engine_test::tenant("A")};
        ASSERT_TRUE(config_store::write_file(*store, file));
    }

    EngineConfig config() {
        EngineConfig c;
        c.queue_path = dir / "queue.sqlite";
        c.spool_dir = dir / "spool";
        c.archive_dir = dir / "archiv";
        c.base_url = cloud.base_url();
        c.app_version = "3.0.0";
        records::TokenSet tokens{"zugang", "erneuern", 4'000'000'000, "client-1"};
        c.bindings = {{"A", std::make_shared<cloud::CloudClient>(cloud.base_url(), http, tokens_store, "A", tokens)}};
        // A long poll interval: the link only moves again when the test wakes it.
        c.settings.abruf_sekunden = 3600;
        c.token_store = tokens_store;
        c.config_store = store;
        c.registry = std::make_shared<DavezizorRegistry>();
        c.event_log = event_log::make_event_log();
        c.link_status = link_status;
        c.http_client = http;
        return c;  // no link and no upload body: the engine's own
    }

    test_support::TempDir dir{"engine-cloud-bodies"};
    fake_cloud::FakeCloud cloud;
    std::shared_ptr<http::Client> http = std::make_shared<http::Client>();
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<token_store::TokenStore> tokens_store = std::make_shared<token_store::TokenStore>(keyring);
    std::shared_ptr<config_store::ConfigStore> store = engine_test::config_store_at(dir / "config.bin");
    SharedLinkStatus link_status = std::make_shared<LinkStatusMap>();
    engine_test::Runtime runtime;
};

TEST_F(EngineWithCloudBodies, SaysHelloTakesTheListedJobAndStopsWithNothingAfter) {
    auto started = runtime.run(Engine::start(config()));
    ASSERT_TRUE(started);
    Engine engine = std::move(*started);

    ASSERT_TRUE(cloud.wait_for("GET", resource_path("jobs"), 1));
    const auto lines = cloud.requests();
    std::vector<std::string> order;
    for (const auto& r : lines) order.push_back(r.method + " " + r.path);
    const std::vector<std::string> first{"GET " + resource_path("me"), "POST " + resource_path("hello"),
                                         "GET " + resource_path("jobs")};
    ASSERT_GE(order.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3), first);

    // The link's events reached the main loop: connected, the list counted as contact, and the job
    // stored as received, which the link reports back to the cloud in its next cycle.
    EXPECT_TRUE(engine_test::eventually([&] {
        const auto state = link_status->get("A");
        return state && state->connected && state->last_contact;
    }));
    EXPECT_TRUE(engine_test::eventually([&] {
        auto queue = queue::Queue::open(dir / "queue.sqlite");
        if (!queue) return false;
        auto row = queue->job_by_uuid(*Uuid::parse(kJob));
        return row && *row && (*row)->tenant_id == std::optional<std::string>("A");
    }));
    EXPECT_EQ(engine.poll_now(), 1u);
    ASSERT_TRUE(cloud.wait_for("POST", resource_path("jobs/" + kJob + "/status"), 1));
    const auto reports = cloud.requests_to("POST", resource_path("jobs/" + kJob + "/status"));
    EXPECT_EQ(nlohmann::json::parse(reports.front().body).at("status"), "received");

    // The link waits for its next poll: the engine's stop ends it in the orderly stop, not by abort.
    const auto before = std::chrono::steady_clock::now();
    runtime.run(engine.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, kStopLimit);
    EXPECT_EQ(engine.running_tasks(), 0u);
    const std::size_t asked = cloud.requests().size();
    std::this_thread::sleep_for(200ms);  // room for a request that should not come
    EXPECT_EQ(cloud.requests().size(), asked);
}

}  // namespace
