// A writer process killed at random moments: after every kill the file opens, passes SQLite's
// integrity check, and holds every change whose operation had returned success. The writer is this
// test program started again (the child test below, which skips itself without its variables); it
// writes down each operation that returned, and is killed from outside (SIGKILL, TerminateProcess).
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proxy_core/queue/queue.hpp"
#include "test_support/child_process.hpp"
#include "test_support/platform.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core::queue;
using proxy_core::records::JobStatus;
using proxy_core::records::SkippedFile;
using proxy_core::util::Uuid;
using test_support::TempDir;

// Each kill starts a new child on the same database file, so the file carries the marks of all
// earlier kills. Kill numbers 0, 5, 10, 15, 20 and 25 strike during opening, the other 24 inside
// the writing loop.
constexpr int kKills = 30;
constexpr const char* kTenant = "praxis";

enum class Op : std::uint8_t { InsertJob, Enqueue, InsertResult, UpdateJob, Reject, MarkUploaded };

// One operation that returned success, written down by the child after it returned. A kill may
// cut the last one short: only whole records count.
struct Record {
    // Records travel as raw memory, padding included. That works because writer and reader are the
    // same program and so agree on the layout.
    Op op;
    std::array<std::uint8_t, 16> id;
    // Set for Enqueue only; the other operations leave it 0 and are found again by their id.
    std::int64_t entry_id;
};

constexpr const char* kPathVariable = "VELMOR_QUEUE_CRASH_PATH";
constexpr const char* kReportVariable = "VELMOR_QUEUE_CRASH_REPORT";
constexpr const char* kSeedVariable = "VELMOR_QUEUE_CRASH_SEED";

// Leaves only through std::_Exit: 2 for a file that cannot be opened, 3 for a report that cannot
// be written, 4 for a queue operation that failed. The parent shows the code when the child ends
// before it is killed.
[[noreturn]] void child_main(const std::filesystem::path& path, std::FILE* out, std::uint32_t seed) {
    // Called only after the operation has returned. A kill between the two leaves a stored change
    // without a record, which the parent does not check; the other order would claim changes that
    // may not exist.
    auto report = [out](Op op, const Uuid& id, std::int64_t entry = 0) {
        Record r{op, id.bytes(), entry};
        // The flush hands the record to the operating system, where it outlives the process. Left
        // in the stdio buffer it would be lost with the kill, and the test would check less than
        // was confirmed.
        if (std::fwrite(&r, sizeof r, 1, out) != 1 || std::fflush(out) != 0) std::_Exit(3);
    };
    auto q = Queue::open(path);
    if (!q) std::_Exit(2);
    std::mt19937 rng(seed);
    // The counter serves as the time of every operation and starts at 0 again in each child; the
    // random ids keep the rows of different children apart.
    for (std::int64_t i = 0;; ++i) {
        Uuid job = Uuid::new_v4();
        if (!q->insert_job(job, "dev", R"({"type":"exam_order"})", i, kTenant)) std::_Exit(4);
        report(Op::InsertJob, job);
        auto entry = q->enqueue_status(job, JobStatus::Received, i, kTenant);
        if (!entry) std::_Exit(4);
        report(Op::Enqueue, job, *entry);
        Uuid res = Uuid::new_v4();
        if (!q->insert_result(NewResult{.uuid = res,
                                        .tenant_id = kTenant,
                                        .job_uuid = job,
                                        .device_id = "dev",
                                        .values_json = "[]",
                                        .attachments_json = R"(["/s/a.pdf","/s/b.pdf"])",
                                        .created_at = i})) {
            std::_Exit(4);
        }
        report(Op::InsertResult, res);
        if (!q->update_job_status(job, JobStatus::SentToDevice, std::nullopt, i)) std::_Exit(4);
        report(Op::UpdateJob, job);
        // About half of the results lose a.pdf, so kills also fall on the rewriting of a stored
        // attachment list. The parent then expects exactly the b.pdf entry.
        if (rng() % 2 == 0) {
            std::vector<SkippedFile> skipped{{"a.pdf", "zu groß", false}};
            if (!q->apply_rejected_attachments(res, skipped)) std::_Exit(4);
            report(Op::Reject, res);
        }
        if (!q->mark_uploaded(res, i)) std::_Exit(4);
        report(Op::MarkUploaded, res);
    }
}

std::string integrity(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // Opened read-only, so the check cannot create a file. SQLite may hand back a handle even when
    // opening fails, hence the close on that path.
    if (sqlite3_open_v2(test_support::utf8(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else {
        out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The whole records written down so far.
std::vector<Record> written(const std::filesystem::path& report) {
    const std::string bytes = test_support::read_file(report);
    // The division drops a record cut short: with records of 32 bytes, 70 bytes give two records
    // and the last 6 bytes are ignored.
    std::vector<Record> out(bytes.size() / sizeof(Record));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Record));
    return out;
}

TEST(QueueCrashChild, Writes) {
    const auto path = test_support::path_variable(kPathVariable);
    const auto report = test_support::path_variable(kReportVariable);
    const char* seed = std::getenv(kSeedVariable);
    if (!path || !report || !seed) GTEST_SKIP() << "runs only as the child of the QueueCrash test";
    std::FILE* out = test_support::open_c_file(*report, "wb");
    if (out == nullptr) std::_Exit(2);
    // Does not return, so this test ends only by the kill or by one of the exit codes.
    child_main(*path, out, static_cast<std::uint32_t>(std::stoul(seed)));
}

TEST(QueueCrash, KilledWriterLosesNothingThatReturnedSuccess) {
    TempDir dir;
    auto path = dir / "queue.sqlite";
    // A new seed for every run, shown with a failure. It fixes the children's seeds and the
    // waiting times, though not the exact instruction a kill hits.
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    // Grows over all kills, so each round also checks again what earlier children had confirmed.
    std::vector<Record> confirmed;
    std::size_t total_ops = 0;

    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        SCOPED_TRACE(fmt::format("kill {}", kill_no));
        const std::filesystem::path report = dir / fmt::format("report-{}", kill_no);
        // Made before the child starts, so that polling it finds an empty file and not a missing
        // one.
        test_support::write_file(report, "");
        test_support::RunningChild child(test_support::this_program(), {"--gtest_filter=QueueCrashChild.Writes"},
                                         {.variables = {{kPathVariable, test_support::utf8(path)},
                                                        {kReportVariable, test_support::utf8(report)},
                                                        {kSeedVariable, std::to_string(rng())}},
                                          .quiet_stdout = true,
                                          .quiet_stderr = false});
        ASSERT_TRUE(child.started());
        // Every fifth kill hits the child while it opens (and maybe migrates) the file; the others
        // let it get going first and then hit it somewhere in its loop.
        if (kill_no % 5 != 0) {
            // If nothing is written within 20 seconds the loop gives up and the kill follows
            // anyway.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (written(report).empty() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // 2 to 101 ms after the first record, which spreads the kills over the operations of
            // the loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 100));
        }
        child.kill();
        const test_support::Ended ended = child.wait();
        // A writer that ended by itself had an operation fail, which must not pass for a kill.
        ASSERT_TRUE(ended.ended_abruptly()) << "the writer stopped by itself with " << ended.value;
        // Read after wait(), when the child can add nothing more.
        const std::vector<Record> got = written(report);
        total_ops += got.size();
        confirmed.insert(confirmed.end(), got.begin(), got.end());

        if (!std::filesystem::exists(path)) continue;  // killed before the file was made
        // Checked before Queue::open gets at the file, so the verdict is on what the kill left
        // behind.
        ASSERT_EQ(integrity(path), "ok");
        auto q = Queue::open(path);
        ASSERT_TRUE(q) << q.error().display();
        // The writer deletes no reports, so every confirmed one must still be pending, under its
        // own job.
        auto entries = q->pending_status_entries(kTenant);
        ASSERT_TRUE(entries) << entries.error().display();
        std::map<std::int64_t, Uuid> entry_jobs;
        for (const auto& e : *entries) entry_jobs[e.id] = e.job_id;
        for (const auto& r : confirmed) {
            Uuid id(r.id);
            switch (r.op) {
                case Op::InsertJob: {
                    auto job = q->job_by_uuid(id);
                    ASSERT_TRUE(job && *job) << "lost job " << id.to_string();
                    break;
                }
                case Op::Enqueue:
                    ASSERT_EQ(entry_jobs.count(r.entry_id), 1u) << "lost report " << r.entry_id;
                    EXPECT_EQ(entry_jobs[r.entry_id], id);
                    break;
                case Op::InsertResult:
                    ASSERT_TRUE(q->result_exists(id).value()) << "lost result " << id.to_string();
                    break;
                case Op::UpdateJob:
                    // Exact equality holds because the child's loop changes no job's status after
                    // this one.
                    ASSERT_EQ(q->job_by_uuid(id).value().value().status, JobStatus::SentToDevice);
                    break;
                case Op::Reject:
                    ASSERT_EQ(q->get_result(id).value().value().attachments_json, R"(["/s/b.pdf"])");
                    break;
                case Op::MarkUploaded: ASSERT_TRUE(q->get_result(id).value().value().uploaded_at.has_value()); break;
            }
        }
    }
    RecordProperty("confirmed_operations", static_cast<int>(total_ops));
    // Without this the test would also pass if no child had ever confirmed anything.
    EXPECT_GT(total_ops, 0u);
}

}  // namespace
