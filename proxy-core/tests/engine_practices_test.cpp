// Several practices on one installation: a job goes to a device only when the device is its
// account's, whatever the engine finds stored at its start. The whole engine runs, with its real
// cloud links against the fake cloud and GDT devices with real folders.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors_gdt_test_util.hpp"
#include "engine_road_test_util.hpp"
#include "engine_test_util.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/connectors/gdt/submit.hpp"
#include "proxy_core/engine/dispatch.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = proxy_core;
using namespace std::chrono_literals;
using fake_cloud::Answer;
using fake_cloud::RecordedRequest;
using fake_cloud::resource_path;
using pc::records::JobStatus;
using pc::util::Uuid;

// Each account's cloud: it lists the account's jobs (told by the bearer token) until the job is
// final there, and records every status report.
class Clouds {
public:
    explicit Clouds(fake_cloud::FakeCloud& cloud) {
        cloud.respond("POST", resource_path("hello"), [](const RecordedRequest&) {
            return Answer::data({{"ok", true}});
        });
        cloud.respond("GET", resource_path("jobs"), [this](const RecordedRequest& r) { return list_for(r); });
        cloud.on_request([this](const RecordedRequest& r) {
            if (r.method != "POST" || !r.path.ends_with("/status")) return;
            const auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body.contains("status") || !body.at("status").is_string()) return;
            const std::string prefix = resource_path("jobs/");
            const std::string id = r.path.substr(prefix.size(), r.path.size() - prefix.size() - 7);
            std::lock_guard lock(mutex_);
            if (auto s = pc::records::job_status_from_wire(body.at("status").get<std::string>()))
                seen_[id].push_back(*s);
        });
        cloud_ = &cloud;
    }

    // Lists the job for the account until it is final; its status path answers the list.
    void offer(const std::string& tenant, const Uuid& id, const pc::records::JobPayload& payload) {
        {
            std::lock_guard lock(mutex_);
            offered_[tenant].emplace_back(id, payload);
        }
        cloud_->respond("POST", resource_path("jobs/" + id.to_string() + "/status"),
                        [this](const RecordedRequest& r) { return list_for(r); });
    }
    std::vector<JobStatus> seen(const Uuid& id) {
        std::lock_guard lock(mutex_);
        return seen_[id.to_string()];
    }
    bool saw(const Uuid& id, JobStatus status) {
        auto all = seen(id);
        return std::find(all.begin(), all.end(), status) != all.end();
    }

private:
    Answer list_for(const RecordedRequest& r) {
        const std::string tenant = r.header("Authorization").value_or("").substr(std::string("Bearer zugang-").size());
        std::lock_guard lock(mutex_);
        nlohmann::json jobs = nlohmann::json::array();
        for (const auto& [id, payload] : offered_[tenant]) {
            const auto& statuses = seen_[id.to_string()];
            if (!statuses.empty() && pc::records::is_final(statuses.back())) continue;
            jobs.push_back({{"job_id", id.to_string()},
                            {"payload", nlohmann::json::parse(pc::records::write_job_payload(payload))}});
        }
        return Answer::data({{"jobs", jobs}});
    }

    fake_cloud::FakeCloud* cloud_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::pair<Uuid, pc::records::JobPayload>>> offered_;
    std::map<std::string, std::vector<JobStatus>> seen_;
};

asio::awaitable<std::optional<pc::records::MeResponse>> no_cloud_info(pc::cloud::CloudClient&) {
    co_return std::nullopt;
}

class Practices : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"A", "B"}) {
            ASSERT_TRUE(tokens->upsert_binding(
                t, pc::records::TokenSet{std::string("zugang-") + t, std::string("erneuern-") + t, 4'000'000'000,
                                         "client"}));
        }
        ASSERT_TRUE(pc::config_store::update(*store, [](pc::records::ConfigFile& f) {
            f.tenants = {engine_test::tenant("A", "CA"), engine_test::tenant("B", "CB")};
        }));
        fs::create_directories(export_dir());
        fs::create_directories(dir.path() / "import");
        auto opened = pc::queue::Queue::open(dir.path() / "queue.sqlite");
        ASSERT_TRUE(opened) << opened.error().display();
        queue = std::make_shared<pc::queue::Queue>(std::move(*opened));
    }

    fs::path export_dir() const { return dir.path() / "export"; }

    pc::engine::EngineConfig config(std::vector<std::string> d1_shared_with) {
        auto d1 = engine_test::device("D1", std::move(d1_shared_with));
        d1.values =
            test_support::GdtValues(export_dir(), dir.path() / "import").charset("iso8859-15").poll_ms(20).retry_ms(20);
        auto registry = std::make_shared<pc::engine::DavezizorRegistry>();
        registry->register_connector(std::make_shared<pc::connectors::gdt::GdtDavezizor>(dir.path() / "spool"));
        pc::engine::EngineConfig c;
        c.queue_path = dir.path() / "queue.sqlite";
        c.spool_dir = dir.path() / "spool";
        c.archive_dir = dir.path() / "archiv";
        c.devices = {pc::engine::EngineDevice{d1, "gdt", {true, true}}};
        c.base_url = fake.base_url();
        c.app_version = "3.0.0";
        for (const char* t : {"A", "B"}) {
            c.bindings.push_back(pc::engine::EngineBinding{
                t, std::make_shared<pc::cloud::CloudClient>(fake.base_url(), http, tokens, t, *tokens->tokens_for(t))});
        }
        c.settings.abruf_sekunden = 1;
        c.link_backoff.initial_backoff = 50ms;
        c.busy_retry_delay = 20ms;
        c.token_store = tokens;
        c.config_store = store;
        c.registry = registry;
        c.http_client = http;
        c.fetch_cloud_info = no_cloud_info;
        return c;
    }

    pc::engine::Engine start(pc::engine::EngineConfig c) {
        auto started = runtime.run(pc::engine::Engine::start(std::move(c)));
        if (!started) throw std::runtime_error(started.error().display());
        return std::move(*started);
    }

    test_support::TempDir dir{"engine-practices"};
    fake_cloud::FakeCloud fake;
    Clouds clouds{fake};
    std::shared_ptr<pc::http::Client> http = std::make_shared<pc::http::Client>();
    std::shared_ptr<pc::token_store::TokenStore> tokens =
        std::make_shared<pc::token_store::TokenStore>(std::make_shared<pc::platform::MemoryCredentialStore>());
    std::shared_ptr<pc::config_store::ConfigStore> store = engine_test::config_store_at(dir.path() / "config.bin");
    std::shared_ptr<pc::queue::Queue> queue;
    pc::log::CaptureLogs logs;
    engine_test::Runtime runtime{4};
};

// What a kill between a job's `received` and its refusal leaves, or a full disk that refused the
// `failed`: the job of practice B waits as `received` for a device shared only with practice A.
TEST_F(Practices, AReceivedJobOfAnotherPracticeIsRefusedAtTheStartAndNeverWritten) {
    const Uuid id = Uuid::new_v4();
    const auto payload = engine_test::exam("D1", "PB7");
    clouds.offer("B", id, payload);
    ASSERT_TRUE(queue->insert_job_reported(id, "D1", pc::records::write_job_payload(payload), 1, "B"));

    auto engine = start(config({"CA"}));
    EXPECT_TRUE(engine_test::eventually([&] { return clouds.saw(id, JobStatus::Failed); }));
    runtime.run(engine.stop());
    EXPECT_EQ(queue->job_by_uuid(id).value()->error, std::string(pc::engine::kErrorNotShared));
    EXPECT_EQ(gdt_test::names_in(export_dir()), std::vector<std::string>{});  // nothing, not even hidden
    EXPECT_FALSE(clouds.saw(id, JobStatus::SentToDevice));
}

// The device was practice B's when B's job came, and busy; its sharing was withdrawn (saving the
// device restarts the engine) before it was free again.
TEST_F(Practices, AJobWhoseDevicesSharingWasWithdrawnWhileItWaitedIsRefusedAtTheNextAttempt) {
    const Uuid id = Uuid::new_v4();
    clouds.offer("B", id, engine_test::exam("D1", "PB7"));
    gdt_test::write_bytes(export_dir() / "EXPORT.GDT", "the previous request");
    {
        auto engine = start(config({"CA", "CB"}));
        ASSERT_TRUE(engine_test::eventually([&] {
            for (const auto& e : logs.events()) {
                if (e.message == "Davezizor busy für Job " + id.to_string()) return true;
            }
            return false;
        }));
        runtime.run(engine.stop());
    }
    ASSERT_EQ(queue->job_by_uuid(id).value()->status, JobStatus::Received);
    std::filesystem::remove(export_dir() / "EXPORT.GDT");  // the device took the previous request

    auto engine = start(config({"CA"}));
    EXPECT_TRUE(engine_test::eventually([&] { return clouds.saw(id, JobStatus::Failed); }));
    runtime.run(engine.stop());
    EXPECT_EQ(queue->job_by_uuid(id).value()->error, std::string(pc::engine::kErrorNotShared));
    EXPECT_EQ(gdt_test::names_in(export_dir()), std::vector<std::string>{});
    EXPECT_EQ(clouds.seen(id), (std::vector<JobStatus>{JobStatus::Received, JobStatus::Failed}));
}

// Practice B's request already lay at the device when the program ended: its intent was stored, and
// the request still lay whole under the job's hidden name or had been moved into place (and taken by
// the device). B's sharing of the device was withdrawn before the restart. The device performs that
// request whatever the sharing says now: the job is booked delivered, and the device's result for
// B's patient is B's or nobody's, never practice A's, which alone shares the device now.
struct DeliveredCase {
    const char* name;
    bool still_hidden;
    std::vector<std::string> d1_shared_with;
};

void PrintTo(const DeliveredCase& c, std::ostream* os) { *os << c.name; }

class StoredIntent : public Practices, public ::testing::WithParamInterface<DeliveredCase> {};

TEST_P(StoredIntent, IsBookedDeliveredAndItsResultGoesToItsOwnPracticeOrNowhere) {
    const DeliveredCase& c = GetParam();
    const bool withdrawn = c.d1_shared_with == std::vector<std::string>{"CA"};
    const Uuid id = Uuid::new_v4();
    const auto payload = engine_test::exam("D1", "PB7");
    clouds.offer("B", id, payload);
    ASSERT_FALSE(*queue->insert_job_reported(id, "D1", pc::records::write_job_payload(payload), 1, "B"));
    ASSERT_TRUE(queue->note_dispatch_intent(id, "D1", 1));
    auto c_config = config(c.d1_shared_with);
    const auto request = pc::connectors::gdt::prepare_exam_request(std::get<pc::records::ExamOrder>(payload),
                                                                   c_config.devices[0].config);
    ASSERT_TRUE(request);
    if (c.still_hidden) gdt_test::write_bytes(export_dir() / pc::connectors::gdt::job_temp_name(id), request->bytes);
    auto events = pc::event_log::make_event_log();
    c_config.event_log = events;

    auto engine = start(std::move(c_config));
    EXPECT_TRUE(engine_test::eventually([&] { return clouds.saw(id, JobStatus::AwaitingResult); }));
    if (c.still_hidden) {
        EXPECT_EQ(gdt_test::read_bytes(export_dir() / "EXPORT.GDT"), request->bytes);  // moved, not written anew
        fs::remove(export_dir() / "EXPORT.GDT");                                        // the device takes it
    }
    EXPECT_EQ(gdt_test::names_in(export_dir()), std::vector<std::string>{});

    // The device answers B's request.
    const fs::path staging = dir.path() / "staging" / "R1.GDT";
    gdt_test::write_bytes(staging, gdt_test::gdt_bytes({{8000, "6310"}, {3000, "PB7"}, {8410, "K"}, {8420, "4.1"}},
                                                       gdt::encoding::GdtCharset::Iso8859_15));
    fs::rename(staging, dir.path() / "import" / "R1.GDT");
    if (withdrawn) {
        EXPECT_TRUE(
            engine_test::eventually([&] { return fs::exists(dir.path() / "import" / "fehlgeschlagen" / "R1.GDT"); }));
    } else {
        EXPECT_TRUE(engine_test::eventually([&] { return clouds.saw(id, JobStatus::ResultProcessed); }));
    }
    runtime.run(engine.stop());

    EXPECT_FALSE(clouds.saw(id, JobStatus::Failed));
    const auto seen = clouds.seen(id);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<JobStatus>(seen.begin(), seen.begin() + 3),
              (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult}));
    EXPECT_FALSE(*queue->has_dispatch_intent(id));
    const auto stored = queue->pending_results();
    ASSERT_TRUE(stored);
    std::vector<pc::event_log::EventEntry> set_aside;
    for (auto& e : events->recent(500)) {
        if (e.code == "result_unassignable_sharing_withdrawn") set_aside.push_back(e);
    }
    if (withdrawn) {
        EXPECT_EQ(stored->size(), 0u);  // not A's, and B no longer has results of this device
        EXPECT_EQ(queue->job_by_uuid(id).value()->status, JobStatus::AwaitingResult);
        ASSERT_EQ(set_aside.size(), 1u);
        EXPECT_EQ(set_aside[0].tenant_id, "B");
        EXPECT_EQ(set_aside[0].message,
                  "Ergebnis von Gerät \u201EGerät D1\" nicht zuordenbar: Gerät dem Account des Auftrags nicht mehr "
                  "freigegeben");
    } else {
        ASSERT_EQ(stored->size(), 1u);
        EXPECT_EQ(stored->front().tenant_id, "B");
        EXPECT_EQ(stored->front().job_uuid, id);
        EXPECT_TRUE(set_aside.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Practices, StoredIntent,
                         ::testing::Values(DeliveredCase{"HiddenRequestSharingWithdrawn", true, {"CA"}},
                                           DeliveredCase{"MovedRequestSharingWithdrawn", false, {"CA"}},
                                           DeliveredCase{"HiddenRequestSharingKept", true, {"CA", "CB"}},
                                           DeliveredCase{"MovedRequestSharingKept", false, {"CA", "CB"}}),
                         [](const ::testing::TestParamInfo<DeliveredCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
