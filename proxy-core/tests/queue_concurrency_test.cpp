// Several connections on one file at the same time: writers wait for each other instead of failing,
// and nothing written is lost.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/platform.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::queue;
using namespace std::chrono_literals;
using proxy_core::records::JobStatus;
using proxy_core::records::SkippedFile;
using proxy_core::util::Uuid;
using test_support::TempDir;
namespace fs = std::filesystem;

// Puts one queue file under load in three ways: a connection per thread, one handle shared by the
// threads, and a raw SQLite connection that holds the write lock while the queue works. Worker
// threads collect their failures and the main thread checks them after joining. The stored rows
// are then compared with what was written, so both a refused operation and a lost change show up.
constexpr int kThreads = 4;
constexpr int kRounds = 60;

std::string first_error(const std::vector<std::string>& errors) { return errors.empty() ? "" : errors.front(); }

TEST(QueueConcurrency, ConnectionsOfSeveralThreadsWaitForEachOtherAndLoseNothing) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    // Makes the file before the threads start, so they open an existing database.
    ASSERT_TRUE(Queue::open(path));
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    // Called from the worker threads, hence the mutex. The texts are gathered and asserted once
    // after the join, and a failed step does not stop the round.
    auto fail = [&](const std::string& what, const QueueError& e) {
        std::lock_guard lock(errors_mutex);
        errors.push_back(what + ": " + e.display());
    };

    // Each thread appends only to its own element and the outer vectors keep their size, so no
    // lock is needed. The main thread reads them after the join.
    std::vector<std::vector<Uuid>> jobs(kThreads);
    std::vector<std::vector<Uuid>> kept_results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto q = Queue::open(path);  // every thread its own connection, as commands and the engine have
            if (!q) return fail("open", q.error());
            const std::string tenant = fmt::format("tenant-{}", t);
            for (int i = 0; i < kRounds; ++i) {
                Uuid job = Uuid::new_v4();
                if (auto r = q->insert_job(job, "dev", "{}", i, tenant); !r) fail("insert_job", r.error());
                if (auto r = q->enqueue_status(job, JobStatus::Received, i, tenant); !r) fail("enqueue", r.error());
                // Uploaded makes the job a candidate for clear_finished_jobs below; its queued
                // report is what keeps it.
                if (auto r = q->update_job_status(job, JobStatus::Uploaded, std::nullopt, i); !r)
                    fail("update", r.error());
                jobs[t].push_back(job);

                Uuid res = Uuid::new_v4();
                NewResult nr{.uuid = res,
                             .tenant_id = tenant,
                             .job_uuid = job,
                             .device_id = "dev",
                             .values_json = "[]",
                             .attachments_json = R"(["/s/a.pdf","/s/b.pdf"])",
                             .created_at = i};
                if (auto r = q->insert_result(nr); !r) fail("insert_result", r.error());
                // Read-then-write transactions of every kind, interleaved with the other threads' writers.
                std::vector<SkippedFile> skipped{{"a.pdf", "zu groß", false}};
                if (auto r = q->apply_rejected_attachments(res, skipped); !r) fail("apply_rejected", r.error());
                // Even rounds discard the result and odd ones keep it: of the 60 rounds, 30
                // results per thread remain.
                if (i % 2 == 0) {
                    if (auto r = q->discard_result(res); !r) fail("discard", r.error());
                } else {
                    kept_results[t].push_back(res);
                }
                if (auto r = q->clear_finished_jobs(tenant, dir.path(), RequestArchiver{}); !r)
                    fail("clear", r.error());
                // Must name a tenant for every thread: kThreads = 4 gives tenant-0 to tenant-3. A
                // job of a tenant left out could lose the Uploaded status checked at the end.
                std::vector<std::string> linked{"tenant-0", "tenant-1", "tenant-2", "tenant-3"};
                if (auto r = q->fail_unbound_jobs(linked, "x", i); !r) fail("fail_unbound", r.error());
                // No row belongs to "nobody", so this adds a purge to the contention without
                // taking anything from the other tenants.
                if (auto r = q->purge_tenant("nobody"); !r) fail("purge_tenant", r.error());
            }
        });
    }
    // Joining also makes the threads' writes to jobs, kept_results and errors visible here.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(errors.empty()) << errors.size() << " failures, first: " << first_error(errors);

    auto q = Queue::open(path);
    ASSERT_TRUE(q);
    for (int t = 0; t < kThreads; ++t) {
        const std::string tenant = fmt::format("tenant-{}", t);
        // Every report survived: the queued reports keep every job (deletable only without them).
        auto reports = q->pending_status_entries(tenant);
        ASSERT_TRUE(reports);
        // One report per round, so 60 for each tenant.
        EXPECT_EQ(reports->size(), static_cast<std::size_t>(kRounds));
        for (const Uuid& job : jobs[t]) {
            auto row = q->job_by_uuid(job);
            ASSERT_TRUE(row && *row);
            EXPECT_EQ((*row)->status, JobStatus::Uploaded);
        }
        auto pending = q->pending_results_for_tenant(tenant);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->size(), kept_results[t].size());
        // The discarded results are gone; those left must show that a.pdf was dropped and b.pdf
        // kept.
        for (const auto& r : *pending) EXPECT_EQ(r.attachments_json, R"(["/s/b.pdf"])");
    }
}

// All threads use the same handle and the same tenant, so every listing mixes their entries. Each
// thread looks for its own pair of entry id and job, which would not match if an insert returned
// the id of another thread's row.
TEST(QueueConcurrency, OneHandleSharedByThreadsSerialisesItsOperations) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    auto q = Queue::open(path);
    ASSERT_TRUE(q);
    // Counted atomically, as several threads may fail at once; the main thread checks the sum
    // after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Uuid job = Uuid::new_v4();
                if (!q->insert_job(job, "dev", "{}", i, "A")) ++failures;
                auto id = q->enqueue_status(job, JobStatus::Received, i, "A");
                if (!id) ++failures;
                // The entry id read back belongs to this thread's insert, not to another thread's.
                auto entries = q->pending_status_entries("A");
                if (!entries) {
                    ++failures;
                    continue;
                }
                bool found = false;
                // Testing `id` first avoids reading an empty result. A failed enqueue is therefore
                // counted twice, which does no harm as only zero passes.
                for (const auto& e : *entries) found = found || (id && e.id == *id && e.job_id == job);
                if (!found) ++failures;
                (void)t;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads times 60 rounds make 240 entries.
    EXPECT_EQ(q->pending_status_entries("A").value().size(), static_cast<std::size_t>(kThreads * kRounds));
}

// Another connection holds the write lock and commits a change while a read-then-write operation is
// under way. Started with a deferred transaction, that operation would read a snapshot, then find it
// outdated when it wants to write and fail at once with SQLITE_BUSY; with the write lock taken at
// the start it waits for the busy time-out and succeeds.
TEST(QueueConcurrency, ReadThenWriteOperationsWaitForAConcurrentWriter) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    auto q = Queue::open(path);
    ASSERT_TRUE(q);
    Uuid res = Uuid::new_v4();
    ASSERT_TRUE(q->insert_result(NewResult{.uuid = res,
                                           .tenant_id = "A",
                                           .device_id = "d",
                                           .values_json = "[]",
                                           .attachments_json = R"(["/s/a.pdf"])",
                                           .created_at = 1}));

    for (int round = 0; round < 3; ++round) {
        // Tells the main thread that the lock is held. Without it the queue operation could run
        // before the writer had begun, and nothing would be tested.
        std::promise<void> locked;
        std::thread writer([&] {
            sqlite3* db = nullptr;
            sqlite3_open(test_support::utf8(path).c_str(), &db);
            sqlite3_busy_timeout(db, 5000);
            // IMMEDIATE takes the write lock at the start and not at the first write.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            // The same job id is used in every round, so tenant B gains one more report each time.
            sqlite3_exec(db,
                         "INSERT INTO job_status_queue (job_id, status, created_at, tenant_id) "
                         "VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', 'received', 1, 'B')",
                         nullptr, nullptr, nullptr);
            locked.set_value();
            // Holds the lock for 300 ms after the signal, so that the queue operation starts while
            // its change is still uncommitted.
            std::this_thread::sleep_for(300ms);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        locked.get_future().wait();
        // A default-made expected<void> counts as success; the cases below overwrite it only on an
        // error.
        std::expected<void, QueueError> outcome;
        // One kind of read-then-write operation per round: dropping an attachment, purging a
        // tenant without rows, and purging uploaded results.
        switch (round) {
            case 0: {
                std::vector<SkippedFile> skipped{{"a.pdf", "r", true}};
                auto r = q->apply_rejected_attachments(res, skipped);
                if (!r) outcome = std::unexpected(r.error());
                break;
            }
            case 1: {
                auto r = q->purge_tenant("C");
                if (!r) outcome = std::unexpected(r.error());
                break;
            }
            default: {
                auto r = q->purge_uploaded_results(0s, 10, dir / "spool");
                if (!r) outcome = std::unexpected(r.error());
                break;
            }
        }
        // The thread refers to `path` and `locked`, so it has to end before the round does.
        writer.join();
        // The message is built only when the check fails, so error() is not called on a success.
        EXPECT_TRUE(outcome) << "round " << round << ": " << outcome.error().display();
    }
    // Every writer's change is there beside the queue's own.
    EXPECT_EQ(q->pending_status_entries("B").value().size(), 3u);
}

}  // namespace
