#include "proxy_core/engine/cleanups.hpp"

#include <gtest/gtest.h>

#include "engine_test_util.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/sqlite_exec.hpp"
#include "test_support/temp_dir.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using engine_test::tenant;
using records::JobStatus;
using util::Uuid;

namespace {

class Cleanups : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(queue.queue()); }

    Uuid job(std::string tenant_id, JobStatus status) {
        Uuid id = queue.job(status, {.tenant = tenant_id, .device = "D1"});
        EXPECT_TRUE(queue->enqueue_status(id, status, 1, tenant_id));
        return id;
    }

    Uuid result(std::string tenant_id, std::string device_id) {
        return queue.result({.tenant = std::move(tenant_id), .device = std::move(device_id)});
    }

    std::optional<std::string> tenant_of(const Uuid& id) { return queue->get_result(id).value()->tenant_id; }

    std::optional<log::RecordedEvent> line(std::string_view message) const {
        for (const auto& e : logs.events())
            if (e.message.starts_with(message)) return e;
        return std::nullopt;
    }

    test_support::TempDir dir{"engine-cleanups"};
    test_support::QueueFixture queue{dir / "queue.sqlite"};
    event_log::EventLog events;
    log::CaptureLogs logs;
};

}  // namespace

TEST_F(Cleanups, AccountRecordsWithoutTokensGoFromMemoryAndFileUnlessNoBindingHasTokens) {
    auto store = engine_test::config_store_at(dir / "config.bin");
    records::ConfigFile file = records::starting_config();
    // An account whose tokens the cloud refused for good waits for a new activation: no remnant.
    auto waiting = tenant("WAITS");
    waiting.awaiting_reactivation = true;
    file.tenants = {tenant("A"), tenant("GONE"), waiting, tenant("B")};
    ASSERT_TRUE(config_store::write_file(*store, file));

    auto tenants = file.tenants;
    drop_bindings_without_tokens(*store, tenants, {});
    EXPECT_EQ(tenants.size(), 4u);

    drop_bindings_without_tokens(*store, tenants, {"A", "B"});
    const std::vector<records::TenantRecord> kept{tenant("A"), waiting, tenant("B")};
    EXPECT_EQ(tenants, kept);
    EXPECT_EQ(config_store::load(*store).value().tenants, kept);
    ASSERT_TRUE(line("Bindungs-Reste ohne Tokens entfernt"));
    EXPECT_EQ(line("Bindungs-Reste ohne Tokens entfernt")->field("count")->text(), "1");

    // A file that cannot be written keeps its records; memory is cleaned all the same.
    test_support::write_file(dir / "config.bin", "kaputt");
    auto again = file.tenants;
    drop_bindings_without_tokens(*store, again, {"A"});
    EXPECT_EQ(again.size(), 2u);
    EXPECT_TRUE(line("Bindungs-Reste konnten nicht dauerhaft entfernt werden: "));
}

// A result goes to another account only when it never had one, is tied to no job, and exactly one
// account (bound, or waiting for a new activation) shares its device. Whatever belongs to a
// practice (stored under its account, or tied to its job) stays with it, even when that account is
// gone and one other account now shares the device: a result of one practice is never uploaded
// into another's account.
TEST_F(Cleanups, OnlyAResultWithoutAnyAccountGoesToTheOneAccountSharingItsDevice) {
    const DeviceMap devices{{"ONE", engine_test::device("ONE", {"C1"})},
                            {"TWO", engine_test::device("TWO", {"C1", "C2"})},
                            {"WAITS", engine_test::device("WAITS", {"C1", "C3"})}};
    auto waiting = tenant("W", "C3");
    waiting.awaiting_reactivation = true;
    const std::vector<records::TenantRecord> tenants{tenant("A", "C1"), tenant("B", "C2"), waiting};
    struct Case {
        const char* name;
        std::string tenant;  // empty: stored without an account
        std::string device;
        bool with_job;
        std::string ends_with;  // empty: still without an account
    };
    const std::vector<Case> cases{
        {"no account, device shared with one account", "", "ONE", false, "A"},
        {"no account, device shared with two accounts", "", "TWO", false, ""},
        {"no account, device shared with a bound and a waiting account", "", "WAITS", false, ""},
        {"no account, device not configured", "", "NONE", false, ""},
        {"no account but tied to a job", "", "ONE", true, ""},
        {"gone account, device shared with one other account", "GONE", "ONE", false, "GONE"},
        {"gone account, device shared with two accounts", "GONE", "TWO", false, "GONE"},
        {"bound account", "B", "ONE", false, "B"},
        {"waiting account, device shared with one bound account", "W", "ONE", false, "W"},
    };
    std::vector<Uuid> ids;
    for (const auto& c : cases) {
        const std::optional<Uuid> of_job =
            c.with_job ? std::optional<Uuid>(job("", JobStatus::AwaitingResult)) : std::nullopt;
        ids.push_back(queue.result({.tenant = c.tenant, .job = of_job, .device = c.device}));
    }
    // Stored without any account: no tenant at all (as a result of an older program), or an empty one.
    test_support::raw_exec(dir / "queue.sqlite",
                           "UPDATE results SET tenant_id = NULL WHERE uuid = '" + ids[0].to_string() + "'");

    rebind_unbound_results(*queue, devices, tenants, {"A", "B", "W"}, events);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(tenant_of(ids[i]).value_or(""), cases[i].ends_with);
    }
    const auto recorded = events.recent(10);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].code, "results_rebound");
    EXPECT_EQ(recorded[0].message, "Ergebnisse ohne Account neu zugeordnet: 1");
    EXPECT_EQ(recorded[1].code, "results_unassignable");
    // Counted: those left without an account of this installation (not the bound or waiting ones).
    EXPECT_EQ(recorded[1].message, "Ergebnisse ohne eindeutigen Account nicht zuordenbar: 6");
    EXPECT_EQ(recorded[1].tenant_id, std::nullopt);

    rebind_unbound_results(*queue, devices, tenants, {}, events);  // no binding: nothing to give them to
    EXPECT_EQ(events.recent(10).size(), 2u);
}

TEST_F(Cleanups, OpenJobsOfAccountsThatAreGoneFailWithoutReports) {
    const Uuid gone_open = job("GONE", JobStatus::SentToDevice);
    const Uuid gone_processed = job("GONE", JobStatus::ResultProcessed);
    const Uuid bound_open = job("A", JobStatus::Received);

    close_jobs_without_binding(*queue, BoundTenants{"A"}, events, 500);
    auto failed = queue->job_by_uuid(gone_open).value();
    EXPECT_EQ(failed->status, JobStatus::Failed);
    EXPECT_EQ(failed->error, std::string(kUnboundJobError));
    EXPECT_EQ(failed->updated_at, 500);
    EXPECT_TRUE(queue->pending_status_entries("GONE").value().size() == 1u);  // only the processed job's
    EXPECT_EQ(queue->job_by_uuid(gone_processed).value()->status, JobStatus::ResultProcessed);
    EXPECT_EQ(queue->job_by_uuid(bound_open).value()->status, JobStatus::Received);
    ASSERT_EQ(events.recent(10).size(), 1u);
    EXPECT_EQ(events.recent(10)[0].code, "jobs_without_binding_failed");
    EXPECT_EQ(events.recent(10)[0].message, "Aufträge ohne Account abgeschlossen: 1");
}

TEST_F(Cleanups, BindingsThatCouldNotBeReadFailNoJob) {
    const Uuid open = job("A", JobStatus::SentToDevice);
    const KnownBindings unreadable = std::unexpected(token_store::BindingReadError(
        token_store::BindingReadError::Unreadable, "Schlüsselbund konnte nicht gelesen werden: gesperrt"));
    close_jobs_without_binding(*queue, unreadable, events, 500);
    EXPECT_EQ(queue->job_by_uuid(open).value()->status, JobStatus::SentToDevice);
    EXPECT_EQ(queue->pending_status_entries("A").value().size(), 1u);
    EXPECT_TRUE(events.recent(10).empty());
    ASSERT_TRUE(line("Offene Aufträge nicht geprüft, Bindungen nicht lesbar: "));
    EXPECT_EQ(line("Offene Aufträge nicht geprüft")->level, log::Level::Warn);
}

TEST_F(Cleanups, SpoolFoldersOfResultsThatAreGoneAreDeletedAndOthersKept) {
    const auto spool = dir / "spool";
    const Uuid kept = result("A", "D1");
    const Uuid gone = Uuid::new_v4();
    test_support::write_file(spool / kept.to_string() / "a.pdf", "a");
    test_support::write_file(spool / gone.to_string() / "b.pdf", "b");
    test_support::write_file(spool / "notizen" / "c.txt", "c");

    sweep_spool_orphans(*queue, spool);
    EXPECT_TRUE(std::filesystem::exists(spool / kept.to_string() / "a.pdf"));
    EXPECT_FALSE(std::filesystem::exists(spool / gone.to_string()));
    EXPECT_TRUE(std::filesystem::exists(spool / "notizen" / "c.txt"));

    const auto before = logs.events().size();
    sweep_spool_orphans(*queue, dir / "kein-spool");
    EXPECT_EQ(logs.events().size(), before);
}
