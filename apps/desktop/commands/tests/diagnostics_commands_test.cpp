// The Overview page's counters and the error-report consent, through the dispatcher on a real data
// directory; the queue is seeded with SQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "command_fixture.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/util/clock.hpp"
#include "test_support/sqlite_exec.hpp"
#include "velmor_daveziz_lib/app_core/diagnostics.hpp"
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class DiagnosticsCommands : public CommandFixture {
protected:
    fs::path queue_path() const { return dir / "data/queue.sqlite"; }

    static std::string uuid_text(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

    // Jobs around the 24-hour boundary of `now` and results of every kind the counters tell apart.
    // Account t-1 and t-2 are bound; t-9 has jobs but no binding.
    void seed_queue(std::int64_t now, std::int64_t inside, std::int64_t outside) {
        ASSERT_TRUE(proxy_core::queue::Queue::open(queue_path()));
        std::string sql;
        auto job = [&](int uuid, std::string_view status, std::int64_t age, std::string_view tenant) {
            sql += fmt::format(
                "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, tenant_id) "
                "VALUES ('{}', 'd-1', '{{}}', '{}', {}, {}, {});\n",
                uuid_text(uuid), status, now - age, now - age, tenant.empty() ? "NULL" : fmt::format("'{}'", tenant));
        };
        auto result = [&](int uuid, int job_uuid, std::string_view uploaded, std::string_view tenant) {
            sql += fmt::format(
                "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, "
                "tenant_id) VALUES ('{}', {}, 'd-1', '[]', '[]', {}, {});\n",
                uuid_text(uuid), job_uuid == 0 ? "NULL" : fmt::format("'{}'", uuid_text(job_uuid)), uploaded,
                tenant.empty() ? "NULL" : fmt::format("'{}'", tenant));
        };
        job(1, "received", inside, "t-1");          // open, in the window
        job(2, "awaiting_result", outside, "t-1");  // open, before the window
        job(3, "timeout", 10, "t-1");               // failed in the window
        job(4, "failed", outside, "t-2");           // failed, before the window
        job(5, "cancelled", 10, "t-2");             // finished, not failed
        job(6, "uploaded", 10, "t-2");              // finished, but its result waits
        job(7, "result_processed", 10, "t-2");      // finished, nothing waits
        job(8, "sent_to_device", 10, "t-9");        // open, account not bound
        job(9, "received", 10, "");                 // open, no account
        result(11, 6, "NULL", "t-2");
        result(12, 7, "123", "t-2");
        result(13, 0, "NULL", "");     // pending, no account
        result(14, 0, "NULL", "t-9");  // pending, account not bound
        test_support::raw_exec(queue_path(), sql);
    }

    static nlohmann::json account(std::string_view tenant, int open, int pending) {
        return {{"tenant_id", tenant}, {"open_jobs", open}, {"pending_results", pending}};
    }
};

TEST_F(DiagnosticsCommands, WithoutADatabaseEveryCountIsZeroAndEveryBoundAccountIsListed) {
    bind("t-1");
    bind("t-2");
    const auto outcome = call("get_overview_counters");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, R"({"open_jobs":0,"pending_results":0,"jobs_last_24h":0,"failed_last_24h":0,"per_account":[)"
                        R"({"tenant_id":"t-1","open_jobs":0,"pending_results":0},)"
                        R"({"tenant_id":"t-2","open_jobs":0,"pending_results":0}]})");
    EXPECT_FALSE(fs::exists(queue_path())) << "counting creates no database";
}

TEST_F(DiagnosticsCommands, CountersTellOpenPendingAndRecentJobsApartPerBoundAccount) {
    bind("t-1");
    bind("t-2");
    const std::int64_t now = proxy_core::util::system_clock().unix_seconds();
    // A minute on either side of the boundary: the call takes far less on any machine.
    seed_queue(now, 86400 - 60, 86400 + 60);

    // The credential store cannot be read (before the program has read its bindings once): no
    // accounts, the rest is still counted.
    credentials->set_locked(true);
    const nlohmann::json locked = ok("get_overview_counters");
    EXPECT_EQ(locked["per_account"], nlohmann::json::array());
    EXPECT_EQ(locked["open_jobs"], 5);
    EXPECT_EQ(locked["pending_results"], 3);
    credentials->set_locked(false);

    const nlohmann::json counters = ok("get_overview_counters");
    EXPECT_EQ(counters["open_jobs"], 5) << "inside, outside, uploaded with a waiting result, stranger, nobody";
    EXPECT_EQ(counters["pending_results"], 3) << "also those of no bound account";
    EXPECT_EQ(counters["jobs_last_24h"], 7);
    EXPECT_EQ(counters["failed_last_24h"], 1) << "timeout counts, cancelled does not";
    EXPECT_EQ(counters["per_account"], nlohmann::json::array({account("t-1", 2, 0), account("t-2", 1, 1)}));

    // Once read, the bindings are the program's own: a store locked later changes nothing shown
    // until the program itself changes them.
    credentials->set_locked(true);
    EXPECT_EQ(ok("get_overview_counters")["per_account"], counters["per_account"]);
}

TEST_F(DiagnosticsCommands, TheWindowIsExactly86400SecondsWithItsBoundaryIncluded) {
    const std::int64_t now = 1'750'000'000;
    seed_queue(now, 86400, 86401);
    const proxy_core::util::ManualClock clock(
        proxy_core::util::Clock::WallTime(std::chrono::seconds(now) + std::chrono::milliseconds(999)));
    auto counters = app_core::overview_counters(state->core(), clock);
    ASSERT_TRUE(counters) << counters.error();
    EXPECT_EQ(counters->jobs_last_24h, 7u);
    EXPECT_EQ(counters->failed_last_24h, 1u);
}

TEST_F(DiagnosticsCommands, ADatabaseThatCannotBeOpenedAnswersTheQueueText) {
    bind("t-1");
    test_support::write_file(queue_path(), std::string(4096, 'x'));
    const std::string text = fails("get_overview_counters");
    auto opened = proxy_core::queue::Queue::open(queue_path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(text, opened.error().display());
}

TEST_F(DiagnosticsCommands, ConsentIsStoredRecordedAndThenAppliedToTheClient) {
    auto& reporting = sentry_report::process_reporting();
    EXPECT_EQ(ok("get_error_reporting"), true) << "consent is the default without config.bin";
    EXPECT_FALSE(fs::exists(config_path()));

    EXPECT_EQ(ok("set_error_reporting", {{"enabled", false}}), nullptr);
    EXPECT_FALSE(config().settings.error_reporting);
    EXPECT_EQ(reporting.consent(), sentry_report::Consent::Off);
    EXPECT_EQ(ok("get_error_reporting"), false);
    EXPECT_EQ(ok("get_error_reporting_config"),
              nlohmann::json::parse(R"({"dsn":null,"release":"1.0.0","environment":"prod","enabled":false})"))
        << "the built-in endpoint is still the placeholder";

    EXPECT_EQ(ok("set_error_reporting", {{"enabled", true}}), nullptr);
    EXPECT_EQ(ok("set_error_reporting", {{"enabled", true}}), nullptr) << "the same value is stored again";
    EXPECT_TRUE(config().settings.error_reporting);
    EXPECT_EQ(reporting.consent(), sentry_report::Consent::On);

    std::vector<std::string> messages;
    for (const auto& e : state->event_log_handle->recent(10)) {
        EXPECT_EQ(e.code, "error_reporting_changed");
        EXPECT_EQ(e.tenant_id, std::nullopt);
        messages.push_back(e.message);
    }
    EXPECT_THAT(messages,
                ElementsAre("Fehlermeldungen deaktiviert", "Fehlermeldungen aktiviert", "Fehlermeldungen aktiviert"));
}

TEST_F(DiagnosticsCommands, AnUnreadableConfigurationChangesNeitherTheFileNorTheClient) {
    auto& reporting = sentry_report::process_reporting();
    reporting.set_enabled(true);
    const std::string garbage = "VLP1 not a configuration";
    test_support::write_file(config_path(), garbage);
    auto stored = proxy_core::config_store::load(*state->config_handle);
    ASSERT_FALSE(stored);
    const std::string text = stored.error().display();

    EXPECT_EQ(fails("set_error_reporting", {{"enabled", false}}), text);
    EXPECT_EQ(fails("get_error_reporting"), text);
    EXPECT_EQ(fails("get_error_reporting_config"), text);
    EXPECT_EQ(reporting.consent(), sentry_report::Consent::On);
    EXPECT_EQ(test_support::read_file(config_path()), garbage);
    EXPECT_TRUE(codes().empty());
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
