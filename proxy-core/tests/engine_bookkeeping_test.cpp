/*
 * Checks what the engine writes down about jobs, accounts and attachments, and what stays true
 * when a write fails or has to wait. A status change passes through several places: the job row,
 * the queue of reports to the cloud, the dispatch times in memory and the wake signal of the
 * tenant's link. The tests make such a change through the shared JobBook and then look at these
 * places. Account data is kept both in memory and in the configuration file, and the tests compare
 * the two. Warnings are read from captured log events, since that is where failed writes show up.
 */
#include "test_support/queue_fixture.hpp"
#include "test_support/platform.hpp"
#include "proxy_core/engine/bookkeeping.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "engine_test_util.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "test_support/temp_dir.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using namespace std::chrono_literals;
using records::JobStatus;
using util::Uuid;

namespace {

// Gives each test its own queue file, a clock that moves only when told to, and a capture of the
// log.
class Bookkeeping : public ::testing::Test {
protected:
    void SetUp() override {
        book.queue = test_support::QueueFixture(dir / "queue.sqlite").queue();
        ASSERT_TRUE(book.queue);
        book.clock = &clock;
    }

    // Inserts a job that a status change can find; set_job_status on any other id ends in a
    // warning.
    Uuid job(std::string tenant) {
        Uuid id = Uuid::new_v4();
        EXPECT_TRUE(book.queue->insert_job(id, "D1", "{}", 1, tenant));
        return id;
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& e : logs.events())
            if (e.level == log::Level::Warn) out.push_back(e.message);
        return out;
    }

    // Members are destroyed in reverse order, so book lets go of its queue and its pointer to
    // clock before the clock and the folder go away. Keep dir and clock above book.
    test_support::TempDir dir{"engine-books"};
    util::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(1'700'000'000)}};
    JobBook book;
    engine_test::Runtime runtime;
    log::CaptureLogs logs;
};

// Builds the links of a single tenant. The signal is passed by value, but copies share their
// state, so the test sees the wake on its own copy. The mailbox's receiving end is gone once this
// returns; only the wake signal is meant to be used.
LinkControls one_link(const std::string& tenant, async::WakeSignal status_wake) {
    LinkControls links;
    auto [tx, rx] = async::make_mailbox<Uuid>(1);
    links.emplace(tenant, LinkControl{{}, {}, StopSender{}, status_wake, tx, {}});
    return links;
}

}  // namespace

TEST_F(Bookkeeping, FinalStatusStoresTheErrorQueuesAReportWakesTheLinkAndLeavesTheDispatchTimes) {
    const Uuid id = job("A");
    async::WakeSignal wake;
    const auto links = one_link("A", wake);
    runtime.run(set_job_status(book, links, "A", id, JobStatus::Received));
    EXPECT_TRUE(book.dispatch->get(id));
    // try_wait takes the permit, so the one seen after the second status can only come from that
    // status.
    EXPECT_TRUE(wake.try_wait());

    runtime.run(set_job_status(book, links, "A", id, JobStatus::Failed, std::string("Gerät antwortet nicht")));
    auto row = book.queue->job_by_uuid(id).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, JobStatus::Failed);
    EXPECT_EQ(row->error, "Gerät antwortet nicht");
    // Both times come from the manual clock and not from the system, which is why they can be
    // compared exactly.
    EXPECT_EQ(row->updated_at, 1'700'000'000);
    auto reports = book.queue->pending_status_entries("A").value();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, JobStatus::Failed);
    EXPECT_EQ(reports[1].created_at, 1'700'000'000);
    // The dispatch time is kept while a job is open. Once the job has failed it must go, as there
    // is nothing left to wait for.
    EXPECT_FALSE(book.dispatch->get(id));
    EXPECT_TRUE(wake.try_wait());
    EXPECT_FALSE(wake.try_wait());  // one permit however many reports
}

TEST_F(Bookkeeping, TwoOpenStatusesQueueTwoReportsAndTheLaterInstantCounts) {
    const Uuid id = job("A");
    // With an empty set of links nobody is woken, but the status is still stored and its report
    // queued.
    runtime.run(set_job_status(book, {}, "A", id, JobStatus::SentToDevice));
    clock.advance(7s);
    runtime.run(set_job_status(book, {}, "A", id, JobStatus::AwaitingResult));
    auto reports = book.queue->pending_status_entries("A").value();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, JobStatus::SentToDevice);
    EXPECT_EQ(reports[1].status, JobStatus::AwaitingResult);
    // The second status came 7 s after the first and replaced its time, so the waiting time counts
    // from the latest step.
    EXPECT_EQ(book.dispatch->get(id), clock.monotonic());
}

// The row can't be updated, but that failure doesn't end the call: the dispatch time is still set
// and the report still queued for the cloud.
TEST_F(Bookkeeping, AStatusOfAnUnknownJobIsLoggedAndStillTrackedAndReported) {
    const Uuid unknown = Uuid::new_v4();
    runtime.run(set_job_status(book, {}, "A", unknown, JobStatus::SentToDevice));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_TRUE(warnings()[0].starts_with("Status für Job " + unknown.to_string() + " konnte nicht gesetzt werden: "));
    EXPECT_TRUE(book.dispatch->get(unknown));
    EXPECT_EQ(book.queue->pending_status_entries("A").value().size(), 1u);
}

TEST_F(Bookkeeping, ABusyDatabaseDelaysAStatusChangeInsteadOfDroppingIt) {
    // The job has to be inserted before the other connection takes the lock, as the insert needs
    // the write lock too.
    const Uuid id = job("A");
    // Another connection holds the write lock, as a command or a second program would.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(test_support::utf8(dir / "queue.sqlite").c_str(), &other), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write
    // and block nobody here.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
        // Well inside the queue's 5 s busy wait; the status change below must wait for it, not fail.
        std::this_thread::sleep_for(300ms);
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    runtime.run(set_job_status(book, {}, "A", id, JobStatus::SentToDevice));
    // The thread still uses the connection for its COMMIT, so it must be joined before the
    // connection is closed.
    release.join();
    sqlite3_close(other);
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(book.queue->job_by_uuid(id).value()->status, JobStatus::SentToDevice);
    EXPECT_EQ(book.queue->pending_status_entries("A").value().size(), 1u);
}

// Four threads share 24 jobs: thread 0 takes 0, 4, 8 and so on, so each has six and no job is
// changed twice. Steps of four keep even and odd apart, so threads 1 and 3 write for A, 0 and 2
// for B, and both tenants are written to by two threads at once.
TEST_F(Bookkeeping, ConcurrentStatusChangesOnTheSharedQueueAreAllStored) {
    std::vector<Uuid> ids;
    for (int i = 0; i < 24; ++i) ids.push_back(job(i % 2 ? "A" : "B"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < ids.size(); i += 4)
                store_job_status(book, i % 2 ? "A" : "B", ids[i], JobStatus::SentToDevice, std::nullopt);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(warnings().empty());
    for (const auto& id : ids) EXPECT_EQ(book.queue->job_by_uuid(id).value()->status, JobStatus::SentToDevice);
    // One report per job, 24 over both tenants: none was lost and none written twice.
    EXPECT_EQ(
        book.queue->pending_status_entries("A").value().size() + book.queue->pending_status_entries("B").value().size(),
        ids.size());
}

TEST_F(Bookkeeping, CloudInformationChangesOnlyWhatItNamesInMemoryAndInTheFile) {
    auto store = engine_test::config_store_at(dir / "config.bin");
    records::ConfigFile file = records::starting_config();
    auto stored = engine_test::tenant("A", "C-old");
    stored.company_name = "Praxis Alt";
    stored.device_id = 4;
    // A stands second, so a change that went to the first record instead of the one with the
    // matching id would show.
    file.tenants = {engine_test::tenant("B"), stored};
    ASSERT_TRUE(config_store::write_file(*store, file));
    std::vector<records::TenantRecord> tenants = file.tenants;

    records::BindingIdentity identity;
    // Names a new company id but no company name, so the stored "Praxis Alt" has to stay.
    identity.company = records::CompanyRef{"C-new", std::nullopt};
    persist_cloud_info(*store, tenants, "A", identity, 1234);
    // An identity that names nothing changes only the time of the fetch.
    persist_cloud_info(*store, tenants, "B", records::BindingIdentity{}, 1250);
    persist_last_seen(*store, tenants, "A", 1200);

    auto expected_a = stored;
    expected_a.company_uuid = "C-new";
    expected_a.info_fetched_at = 1234;
    expected_a.last_seen_at = 1200;
    auto expected_b = engine_test::tenant("B");
    expected_b.info_fetched_at = 1250;
    EXPECT_EQ(tenants, (std::vector<records::TenantRecord>{expected_b, expected_a}));
    // Reading the file back shows that it went through the same changes as the list in memory,
    // including the fields nobody touched.
    EXPECT_EQ(config_store::load(*store).value().tenants, tenants);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(Bookkeeping, CloudInformationThatCannotBeWrittenStaysInMemory) {
    auto store = engine_test::config_store_at(dir / "config.bin");
    // A file that can't be read as a configuration makes both writes fail.
    test_support::write_file(dir / "config.bin", "not a configuration");
    std::vector<records::TenantRecord> tenants{engine_test::tenant("A")};
    records::BindingIdentity identity;
    identity.company = records::CompanyRef{"C1", "Praxis"};
    persist_cloud_info(*store, tenants, "A", identity, 99);
    persist_last_seen(*store, tenants, "A", std::nullopt);
    // The engine goes on with the new value in memory even though the file was not updated.
    EXPECT_EQ(tenants[0].company_uuid, "C1");
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_TRUE(warnings()[0].starts_with("Cloud-Auskunft konnte nicht gespeichert werden: "));
    EXPECT_TRUE(warnings()[1].starts_with("Letzter Kontakt konnte nicht gespeichert werden: "));
    EXPECT_EQ(logs.events()[0].field("tenant_id")->text(), "A");
}

TEST_F(Bookkeeping, RejectedAttachmentsAreRecordedAndOnlyFinalOnesLeaveTheSpool) {
    const Uuid id = Uuid::new_v4();
    const auto folder = dir / "spool" / id.to_string();
    // Only two of the three listed files are created. fehlt.txt is missing, so deleting it fails.
    test_support::write_file(folder / "bild.jpg", "jpg");
    test_support::write_file(folder / "befund.pdf", "pdf");
    queue::NewResult result;
    result.uuid = id;
    result.tenant_id = "A";
    result.device_id = "D1";
    result.values_json = "[]";
    result.attachments_json =
        records::write_attachment_paths(
            std::vector<std::filesystem::path>{folder / "bild.jpg", folder / "befund.pdf", folder / "fehlt.txt"})
            .value();
    result.created_at = 1;
    ASSERT_TRUE(book.queue->insert_result(result));

    event_log::EventLog events;
    // The flag decides what happens to the file: with true, bild.jpg keeps its copy and its path
    // in the result; with false, both go. The missing file leaves the list too, although it could
    // not be deleted.
    handle_rejected_attachments(
        "A", *book.queue, events, id,
        {{"bild.jpg", "zu groß", true}, {"befund.pdf", "Typ", false}, {"fehlt.txt", "leer", false}});

    EXPECT_TRUE(std::filesystem::exists(folder / "bild.jpg"));
    EXPECT_FALSE(std::filesystem::exists(folder / "befund.pdf"));
    auto row = book.queue->get_result(id).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(records::parse_string_list(row->attachments_json).value(),
              (std::vector<std::string>{test_support::utf8(folder / "bild.jpg")}));
    const auto recorded = events.recent(10);
    ASSERT_EQ(recorded.size(), 3u);
    // The entry in the middle is checked because it is the same one whether the list runs from the
    // newest or from the oldest.
    EXPECT_EQ(recorded[1].code, "result_file_rejected");
    EXPECT_EQ(recorded[1].message, "Anhang nicht übernommen: befund.pdf (Typ)");
    EXPECT_EQ(recorded[1].tenant_id, "A");
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 4u);  // one per entry, and the copy that was already gone
    EXPECT_EQ(lines[0], "Anhang von der Cloud nicht übernommen");
    EXPECT_TRUE(lines[3].starts_with("Abgelehnter Anhang nicht löschbar: "));
}
