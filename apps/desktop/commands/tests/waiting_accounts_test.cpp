// Two practices share a device, and the cloud refused both accounts' tokens for good: each account
// waits for a new activation. A new activation of one of them, or a program start, must leave the
// other exactly as it was: its record, its open job, its buffered result, and a result of its
// patient that the device writes meanwhile. None of it goes to the account that is active.
#include "command_fixture.hpp"

#include <ctime>
#include <fstream>
#include <thread>

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/job.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/queue_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;
namespace records = proxy_core::records;
using fake_cloud::Answer;
using proxy_core::util::Uuid;
using records::JobStatus;

// Whether `condition` holds within a generous limit, looked at every 10 ms.
template <typename F>
bool eventually(F condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class WaitingAccounts : public CommandFixture {
protected:
    WaitingAccounts() : CommandFixture(state::real_engine_factory()) {}

    void SetUp() override {
        fs::create_directories(export_dir());
        fs::create_directories(import_dir());
        // Both accounts as the engine leaves them once the cloud refused their tokens for good.
        waiting("W1", "c-1");
        waiting("W2", "c-2");
        records::DeviceConfig shared;
        shared.id = "D";
        shared.name = "Labor";
        shared.connector = "gdt";
        shared.shared_with = {"c-1", "c-2"};
        shared.values = test_support::GdtValues(export_dir(), import_dir()).watched();
        ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle,
                                                     [&](records::ConfigFile& f) { f.devices = {shared}; }));
        // W2's open order for its patient P2 on the shared device, and a result of it not yet uploaded.
        test_support::QueueFixture queue(dir / "data/queue.sqlite");
        ASSERT_TRUE(queue.queue());
        const auto payload = records::ExamOrder{"D", "EKG", records::Patient{"P2", "Muster", "Erika", "01021980", "2"}};
        const std::int64_t now = std::time(nullptr);  // sent a moment ago: far from its time-out
        queue.job(
            JobStatus::AwaitingResult,
            {.tenant = "W2", .device = "D", .payload = records::write_job_payload(payload), .at = now, .id = w2_job});
        queue.result({.tenant = "W2",
                      .device = "D",
                      .values = R"([{"name":"K","wert":"4"}])",
                      .created_at = 3,
                      .id = w2_result});
        cloud.script("POST", fake_cloud::resource_path("hello"), {Answer::data({{"ok", true}})});
        cloud.script("GET", fake_cloud::resource_path("jobs"), {Answer::data({{"jobs", nlohmann::json::array()}})});
    }

    void waiting(const std::string& tenant_id, const std::string& company) {
        bind(tenant_id, company);
        ASSERT_TRUE(state->token_store->remove_binding(tenant_id));
        ASSERT_TRUE(proxy_core::config_store::set_awaiting_reactivation(*state->config_handle, tenant_id, true));
    }

    fs::path export_dir() const { return dir / "device/export"; }
    fs::path import_dir() const { return dir / "device/import"; }

    std::shared_ptr<proxy_core::queue::Queue> queue() {
        return test_support::QueueFixture(dir / "data/queue.sqlite").queue();
    }

    // The device answers W2's order: a result file for patient P2, written elsewhere and renamed in.
    void device_answers_p2() {
        std::string bytes;
        for (const auto& [id, text] :
             std::vector<std::pair<int, std::string>>{{8000, "6310"}, {3000, "P2"}, {8410, "K"}, {8420, "5"}}) {
            auto line = gdt::parser::write_line(id, gdt::encoding::encode(gdt::encoding::GdtCharset::Iso8859_15, text));
            ASSERT_TRUE(line);
            bytes += *line;
        }
        const fs::path staging = dir / "R1.GDT";
        std::ofstream(staging, std::ios::binary) << bytes;
        fs::rename(staging, import_dir() / "R1.GDT");
    }

    bool taken() const { return !fs::exists(import_dir() / "R1.GDT"); }

    // What must hold for W2 once the engine has taken the device's result.
    void expect_w2_kept_everything(const std::string& active) {
        ASSERT_TRUE(eventually([&] { return taken(); }));
        auto q = queue();
        auto file = config();
        const auto w2 = std::find_if(file.tenants.begin(), file.tenants.end(),
                                     [](const records::TenantRecord& t) { return t.tenant_id == "W2"; });
        ASSERT_NE(w2, file.tenants.end()) << "W2's record is gone";
        EXPECT_TRUE(w2->awaiting_reactivation);
        EXPECT_EQ(q->get_result(w2_result).value()->tenant_id, "W2");
        // The device's result of W2's patient is W2's, with its job; the job is not failed.
        auto results = q->pending_results();
        ASSERT_TRUE(results);
        std::size_t of_active = 0, with_job = 0;
        for (const auto& r : *results) {
            of_active += r.tenant_id == active;
            with_job += r.tenant_id == "W2" && r.job_uuid == w2_job;
        }
        EXPECT_EQ(of_active, 0u);
        EXPECT_EQ(with_job, 1u);
        EXPECT_EQ(q->job_by_uuid(w2_job).value()->status, JobStatus::ResultProcessed);
        EXPECT_EQ(cloud.count("POST", fake_cloud::resource_path("results")), 0u);
        const auto rows = ok("list_accounts");
        ASSERT_TRUE(rows.is_array());
        bool w2_listed = false;
        for (const auto& row : rows) {
            if (row["tenant_id"] != "W2") continue;
            w2_listed = true;
            EXPECT_EQ(row["last_exit"], "reonboarding_required");
        }
        EXPECT_TRUE(w2_listed);
    }

    Uuid w2_job = Uuid::new_v4();
    Uuid w2_result = Uuid::new_v4();
};

TEST_F(WaitingAccounts, ReactivatingOnePracticeLeavesTheOtherItsRecordJobAndResults) {
    cloud.script("POST", fake_cloud::kDeviceAuthorizationPath,
                 {Answer::json(200, {{"device_code", "dc1"},
                                     {"user_code", "ABCD-EFGH"},
                                     {"verification_uri", "https://cloud.example/activate"},
                                     {"expires_in", 600},
                                     {"interval", 5}})});
    cloud.script(
        "POST", fake_cloud::kTokenPath,
        {Answer::json(200,
                      {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 3600}, {"client_id", "cid"}})});
    cloud.script("GET", fake_cloud::resource_path("me"), {Answer::data({{"company", {{"uuid", "c-1"}}}})});
    ASSERT_TRUE(call("start_device_authorization"));
    ASSERT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    ASSERT_EQ(ok("get_link_status")["engine_running"], true);
    const auto bindings = state->token_store->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    ASSERT_EQ(bindings[0].tenant_id, "W1");
    EXPECT_FALSE(config().tenants.at(0).awaiting_reactivation);  // W1 has its tokens again

    device_answers_p2();
    expect_w2_kept_everything("W1");
}

// A program start (a new state on the same data directory) while both wait, with a third practice
// bound whose link starts the engine: neither waiting account is a remnant to the start.
TEST_F(WaitingAccounts, AProgramStartWhileBothWaitKeepsBothAccountsAsTheyWere) {
    bind("A", "c-3");
    cloud.script("GET", fake_cloud::resource_path("me"), {Answer::data({{"company", {{"uuid", "c-3"}}}})});
    state = std::make_shared<state::AppState>(dir / "data", dir / "data/logs", "1.0.0",
                                              state::Services{.credentials = credentials,
                                                              .engines = state::real_engine_factory(),
                                                              .http = nullptr,
                                                              .base_url = cloud.base_url()});
    context->state = state;
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "A"}}));
    ASSERT_EQ(ok("get_link_status")["engine_running"], true);
    auto file = config();
    EXPECT_EQ(file.tenants.size(), 3u);

    device_answers_p2();
    expect_w2_kept_everything("A");
    EXPECT_TRUE(std::any_of(file.tenants.begin(), file.tenants.end(), [](const records::TenantRecord& t) {
        return t.tenant_id == "W1" && t.awaiting_reactivation;
    }));
}

// One practice, its account waiting for a new activation, and one device whose sharing names
// nobody: the device serves the lone account. Its re-activation must leave one record of the
// practice whether the cloud tells the new login's company at once or only at the second asking;
// only then do the practice's next order and a result without an order go where they belong.
class LonePracticeReactivation : public CommandFixture, public ::testing::WithParamInterface<bool> {
protected:
    LonePracticeReactivation() : CommandFixture(state::real_engine_factory()) {}

    bool me_fails_once() const { return GetParam(); }

    void SetUp() override {
        fs::create_directories(export_dir());
        fs::create_directories(import_dir());
        bind("W", "c-1");
        ASSERT_TRUE(state->token_store->remove_binding("W"));
        ASSERT_TRUE(proxy_core::config_store::set_awaiting_reactivation(*state->config_handle, "W", true));
        records::DeviceConfig device;
        device.id = "D";
        device.name = "Labor";
        device.connector = "gdt";
        device.values = test_support::GdtValues(export_dir(), import_dir()).watched().file_name("AUFTRAG.GDT");
        ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle,
                                                     [&](records::ConfigFile& f) { f.devices = {device}; }));
        const auto order = records::ExamOrder{"D", "EKG", records::Patient{"P1", "Muster", "Max", "01011970", "1"}};
        cloud.script("POST", fake_cloud::resource_path("hello"), {Answer::data({{"ok", true}})});
        cloud.script("GET", fake_cloud::resource_path("jobs"),
                     {Answer::data({{"jobs",
                                     {{{"job_id", order_id.to_string()},
                                       {"payload", nlohmann::json::parse(records::write_job_payload(order))}}}}})});
        std::vector<Answer> me;
        if (me_fails_once()) me.push_back(Answer::text(503, "kurz weg"));
        me.push_back(Answer::data({{"company", {{"uuid", "c-1"}, {"name", "Praxis"}}}}));
        cloud.script("GET", fake_cloud::resource_path("me"), std::move(me));
        cloud.script("POST", fake_cloud::kDeviceAuthorizationPath,
                     {Answer::json(200, {{"device_code", "dc1"},
                                         {"user_code", "ABCD-EFGH"},
                                         {"verification_uri", "https://cloud.example/activate"},
                                         {"expires_in", 600},
                                         {"interval", 5}})});
        cloud.script(
            "POST", fake_cloud::kTokenPath,
            {Answer::json(
                200, {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 3600}, {"client_id", "cid"}})});
    }

    fs::path export_dir() const { return dir / "device/export"; }
    fs::path import_dir() const { return dir / "device/import"; }

    // A result file of a patient nobody ordered for, written elsewhere and renamed in.
    void device_writes_unordered_result() {
        std::string bytes;
        for (const auto& [id, text] :
             std::vector<std::pair<int, std::string>>{{8000, "6310"}, {3000, "P9"}, {8410, "K"}, {8420, "5"}}) {
            auto line = gdt::parser::write_line(id, gdt::encoding::encode(gdt::encoding::GdtCharset::Iso8859_15, text));
            ASSERT_TRUE(line);
            bytes += *line;
        }
        std::ofstream(dir / "R9.GDT", std::ios::binary) << bytes;
        fs::rename(dir / "R9.GDT", import_dir() / "R9.GDT");
    }

    Uuid order_id = Uuid::new_v4();
};

TEST_P(LonePracticeReactivation, LeavesOneRecordWhoseOrdersAndResultsReachThePractice) {
    ASSERT_TRUE(call("start_device_authorization", {{"tenantId", "W"}}));
    ASSERT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    const auto file = config();
    ASSERT_EQ(file.tenants.size(), 1u) << "a second record of the practice";
    EXPECT_EQ(file.tenants[0].tenant_id, "W");
    EXPECT_FALSE(file.tenants[0].awaiting_reactivation);
    const auto bindings = state->token_store->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].tenant_id, "W");

    // The practice's next order reaches its device.
    ASSERT_TRUE(eventually([&] { return fs::exists(export_dir() / "AUFTRAG.GDT"); }));
    auto q = test_support::QueueFixture(dir / "data/queue.sqlite").queue();
    const auto job = q->job_by_uuid(order_id);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->tenant_id, "W");
    EXPECT_NE((*job)->status, JobStatus::Failed);

    // A result without an order goes to the lone practice.
    device_writes_unordered_result();
    ASSERT_TRUE(eventually([&] {
        auto results = q->pending_results();
        return results && !results->empty();
    }));
    const auto results = q->pending_results();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(results->front().tenant_id, "W");
}

INSTANTIATE_TEST_SUITE_P(Me, LonePracticeReactivation, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("FailingOnce") : std::string("Answering");
                         });

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
